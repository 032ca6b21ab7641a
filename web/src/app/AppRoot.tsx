import type { ComponentType } from 'preact';
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { currentWindowLabel, invoke } from '../bridge';
import { ErrorBoundary } from './ErrorBoundary';
import { ToastLayer } from './ToastLayer';
import { STORE_LABELS, VIEW_LOADERS } from './views';

function readLabel(): string {
  try {
    return currentWindowLabel();
  } catch {
    return 'main';
  }
}

/**
 * The view's chunk is asked for as soon as the first render is in the document (a layout effect),
 * not a frame later. onSettled: the chunk has loaded (or failed), and what it draws is in the
 * document.
 */
function LabelView({ label, onSettled }: { label: string; onSettled: () => void }) {
  const [loaded, setLoaded] = useState<{ Comp: ComponentType } | { error: unknown } | null>(null);
  useLayoutEffect(() => {
    let live = true;
    const load = Object.hasOwn(VIEW_LOADERS, label) ? VIEW_LOADERS[label] : undefined;
    load?.().then(
      (m) => live && setLoaded({ Comp: m.default }),
      (error: unknown) => {
        if (!live) return;
        setLoaded({ error });
        // The throw below keeps this view from committing: its panel comes with the same render.
        onSettled();
      },
    );
    return () => {
      live = false;
    };
  }, [label]);
  useLayoutEffect(() => {
    if (loaded && 'Comp' in loaded) onSettled();
  }, [loaded]);
  // A view chunk that fails to load is a failed view: the boundary shows the fatal panel.
  if (loaded && 'error' in loaded) throw loaded.error instanceof Error ? loaded.error : new Error(String(loaded.error));
  return loaded ? <loaded.Comp /> : null;
}

/** main's own start (deep links, the update check, its greeting) is a chunk the other windows never load. */
function useMainWindowStart(label: string) {
  useEffect(() => {
    if (label !== 'main') return;
    let alive = true;
    let stop: (() => void) | undefined;
    import('./window-start')
      .then((m) => {
        if (alive) stop = m.startMainWindow();
      })
      .catch(() => undefined);
    return () => {
      alive = false;
      stop?.();
    };
  }, [label]);
}

/**
 * main is shown two frames after its view is in the document, so that it is never shown empty:
 * the first frame has been painted by then. A view that failed shows its fatal panel the same way.
 */
function useShowMainWhenDrawn(label: string, drawn: boolean) {
  useLayoutEffect(() => {
    if (label !== 'main' || !drawn) return;
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => {
        invoke('show_main_window').catch(() => undefined);
      });
    });
    return () => cancelAnimationFrame(frame);
  }, [label, drawn]);
}

export function AppRoot() {
  // The document-start script has set the label before any script of the page runs.
  const [label] = useState(readLabel);
  // Beside the view's chunk, so that the stored values are in before the view's first frame.
  useLayoutEffect(() => {
    if (STORE_LABELS.has(label)) import('../store/settings-loader').then((m) => m.initSettings()).catch(() => undefined);
  }, [label]);
  useMainWindowStart(label);
  const [viewDrawn, setViewDrawn] = useState(false);
  useShowMainWhenDrawn(label, viewDrawn);

  return (
    <div data-label={label} class="h-full w-full">
      <ToastLayer />
      <ErrorBoundary>
        {Object.hasOwn(VIEW_LOADERS, label) ? <LabelView label={label} onSettled={() => setViewDrawn(true)} /> : null}
      </ErrorBoundary>
    </div>
  );
}

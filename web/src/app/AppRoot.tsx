import type { ComponentType } from 'preact';
import { useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { currentWindowLabel, invoke, listen, type Unlisten } from '../bridge';
import { addToast } from '../store/app-store';
import { ErrorBoundary } from './ErrorBoundary';
import { ToastLayer } from './ToastLayer';
import { STORE_LABELS, VIEW_LOADERS } from './views';

/** The deep-link plug-in's URL event; its payload is a list of URLs. */
export const DEEP_LINK_URL_EVENT = 'deep-link://new-url';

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

function useMainWindowStart(label: string) {
  useEffect(() => {
    if (label !== 'main') return;
    let alive = true;
    const removers: Unlisten[] = [];
    const keep = (u: Unlisten) => (alive ? removers.push(u) : u());
    const loader = import('../store/settings-loader');
    loader.then((m) => m.checkForUpdatesAtStart()).catch(() => undefined);
    const processDeepLink = (url: unknown) => loader.then((m) => m.processDeepLink(url)).catch(() => undefined);
    const toastTimer = setTimeout(() => addToast('Mirel System Active', 'info'), 1000);
    Promise.all([
      listen<unknown>(DEEP_LINK_URL_EVENT, (e) => {
        if (Array.isArray(e.payload)) for (const url of e.payload) processDeepLink(url);
      }),
      listen<unknown>('deep-link-received', (e) => processDeepLink(e.payload)),
    ]).then(
      (us) => us.forEach(keep),
      (err) => console.error('Failed to setup deep link listeners:', err),
    );
    // A shortcut the core could not register at start is said once, when main is first seen.
    // Every way of showing main focuses it, while a page still loading hidden has no focus (its
    // view counts as visible all the same), so a start with --minimized says it on the first
    // summon.
    let announced = false;
    const announce = () => {
      if (announced || !document.hasFocus()) return;
      announced = true;
      window.removeEventListener('focus', announce);
      import('../lib/shortcut-status')
        .then(async (m) => m.refusedShortcutsText(await m.readShortcutStatus()))
        .then((text) => alive && text && addToast(text, 'warning'))
        .catch(() => undefined);
    };
    window.addEventListener('focus', announce);
    announce();
    return () => {
      alive = false;
      window.removeEventListener('focus', announce);
      clearTimeout(toastTimer);
      removers.forEach((u) => u());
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

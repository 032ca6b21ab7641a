import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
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

/** onSettled: the view's chunk has loaded (or failed), and what it draws comes with the same render. */
function LabelView({ label, onSettled }: { label: string; onSettled: () => void }) {
  const [view, setView] = useState<{ Comp: ComponentType } | null>(null);
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  useEffect(() => {
    let live = true;
    const load = Object.hasOwn(VIEW_LOADERS, label) ? VIEW_LOADERS[label] : undefined;
    load?.().then(
      (m) => {
        if (!live) return;
        setView({ Comp: m.default });
        onSettled();
      },
      (error: unknown) => {
        if (!live) return;
        setFailure({ error });
        onSettled();
      },
    );
    return () => {
      live = false;
    };
  }, [label]);
  // A view chunk that fails to load is a failed view: the boundary shows the fatal panel.
  if (failure) throw failure.error instanceof Error ? failure.error : new Error(String(failure.error));
  return view ? <view.Comp /> : null;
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
 * main is shown two frames after its view has rendered, so that it is never shown empty: the
 * view's chunk loads on demand, and until then the window would hold only its bare background
 * (for seconds on a busy machine). A view that failed shows its fatal panel the same way.
 */
function useShowMainWhenDrawn(label: string, drawn: boolean) {
  useEffect(() => {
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
  const [label, setLabel] = useState<string | null>(null);
  useEffect(() => setLabel(readLabel()), []);
  useEffect(() => {
    if (label && STORE_LABELS.has(label)) import('../store/settings-loader').then((m) => m.initSettings()).catch(() => undefined);
  }, [label]);
  useMainWindowStart(label ?? '');
  const [viewDrawn, setViewDrawn] = useState(false);
  useShowMainWhenDrawn(label ?? '', viewDrawn);

  if (!label) return <div class="h-full w-full bg-transparent" />;
  return (
    <div data-label={label} class="h-full w-full">
      <ToastLayer />
      <ErrorBoundary>
        {Object.hasOwn(VIEW_LOADERS, label) ? <LabelView label={label} onSettled={() => setViewDrawn(true)} /> : null}
      </ErrorBoundary>
    </div>
  );
}

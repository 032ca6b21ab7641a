import { listen, type Unlisten } from '../bridge';
import { addToast } from '../store/app-store';

/** The deep-link plug-in's URL event; its payload is a list of URLs. */
export const DEEP_LINK_URL_EVENT = 'deep-link://new-url';

/** What main does once per page load: answers return links, checks for updates, greets. Returns its stop. */
export function startMainWindow(): () => void {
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
    import('../services/shortcut-status')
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
}

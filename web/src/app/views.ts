import type { ComponentType } from 'preact';

type ViewModule = { default: ComponentType };

// One chunk per window label, so each window loads only its own view.
export const VIEW_LOADERS: Readonly<Record<string, () => Promise<ViewModule>>> = {
  main: () => import('../views/main'),
  settings: () => import('../views/settings'),
  history: () => import('../views/history'),
  sniper: () => import('../views/sniper'),
  'screen-translate': () => import('../views/screen-translate'),
  updater: () => import('../views/updater'),
  flyout: () => import('../views/flyout'),
};

/** Labels whose store loads the settings. */
export const STORE_LABELS: ReadonlySet<string> = new Set(['main', 'settings', 'history']);

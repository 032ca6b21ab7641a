// The page's state store: one instance per page. This holds the fields and actions the
// foundation needs; each field keeps the initial value of the store's field table.
import { signal } from '@preact/signals';

export type ToastType = 'info' | 'success' | 'warning' | 'error';

export interface Toast {
  id: string;
  message: string;
  type: ToastType;
}

export const TOAST_LIMIT = 2;
export const TOAST_LIFETIME_MS = 5000;


export type FeatureId = 'translation' | 'insight' | 'suggest' | 'lookup' | 'ocr';

export const FEATURE_DEFAULTS: Readonly<Record<string, boolean>> = {
  translation: true,
  insight: false,
  suggest: false,
  lookup: false,
};

/** A translation-history record as the interface writes it; the core stores it as it comes. */
export interface HistoryEntry {
  id?: string;
  source_text?: string;
  translated_text?: string;
  target_lang?: string;
  tone?: string;
  model?: string;
  keywords?: unknown[];
  created_at?: string;
  explanation?: string;
  suggestions?: string;
  [key: string]: unknown;
}



// Every field starts with its initial value; only main, settings and history load it from the core.
export const store = {
  isLoading: signal(true),
  sourceLang: signal('Auto'),
  targetLang: signal('English'),
  insightLang: signal('French'),
  activeModel: signal('BASIC'),
  summonShortcut: signal('Ctrl+Alt+Z'),
  snipeShortcut: signal('Ctrl+Alt+S'),
  translateScreenShortcut: signal('Ctrl+Alt+T'),
  screenCaptureMode: signal('active-window'),
  ocrHighPrecision: signal(false),
  keepGhostOpen: signal(false),
  hardwareAcceleration: signal(true),
  ghostAlwaysOnTop: signal(true),
  lastSourceLang: signal<string | null>(null),
  recentTargetLangs: signal<string[]>(['French', 'English', 'Spanish']),
  isSavingHistory: signal(false),
  user: signal<Record<string, unknown> | null>(null),
  userName: signal<string | null>(null),
  userAvatar: signal<string | null>(null),
  hardwareId: signal<string | null>(null),
  history: signal<HistoryEntry[]>([]),
  toasts: signal<Toast[]>([]),
  isInitialized: signal(false),
  _isInitializing: signal(false),
  translationTone: signal('natural'),
  customPrompt: signal(''),
  byokEnabled: signal(false),
  byokProvider: signal(''),
  // Own keys live only here in memory and in the credential store, never in page storage.
  byokKeys: signal<Record<string, string>>({}),
  byokModels: signal<Record<string, string>>({}),
  byokFeatures: signal<Record<string, boolean>>({ ...FEATURE_DEFAULTS }),
  byokKeyValidated: signal<Record<string, boolean>>({}),
  isCheckingUpdate: signal(false),
  lastUpdateCheck: signal<string | null>(null),
};

// Only the windows that load own keys hold any: they set what is cut from every toast (the store
// loader does), so the other windows do not carry the cutting.
let scrubToast: (message: string) => string = (message) => message;
export function setToastScrub(scrub: (message: string) => string): void {
  scrubToast = scrub;
}

export function addToast(message: string, type: ToastType = 'info'): string {
  message = scrubToast(message);
  const id = Math.random().toString(36).slice(2, 10);
  store.toasts.value = [...store.toasts.value, { id, message, type }].slice(-TOAST_LIMIT);
  setTimeout(() => removeToast(id), TOAST_LIFETIME_MS);
  return id;
}

export function removeToast(id: string): void {
  const next = store.toasts.value.filter((t) => t.id !== id);
  if (next.length !== store.toasts.value.length) store.toasts.value = next;
}


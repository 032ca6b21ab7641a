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

export const PROVIDER_IDS = ['groq', 'gemini', 'openrouter', 'zhipu', 'mistral', 'deepseek', 'openai'] as const;

export type FeatureId = 'translation' | 'insight' | 'suggest' | 'lookup' | 'ocr';

export const FEATURE_DEFAULTS: Readonly<Record<string, boolean>> = {
  translation: true,
  insight: false,
  suggest: false,
  lookup: false,
};

export const store = {
  isLoading: signal(true),
  isInitialized: signal(false),
  _isInitializing: signal(false),
  sourceLang: signal('Auto'),
  targetLang: signal('English'),
  insightLang: signal('French'),
  activeModel: signal('BASIC'),
  hardwareId: signal<string | null>(null),
  translationTone: signal('natural'),
  customPrompt: signal(''),
  hardwareAcceleration: signal(true),
  byokEnabled: signal(false),
  byokProvider: signal(''),
  // Own keys live only here in memory and in the credential store, never in page storage.
  byokKeys: signal<Record<string, string>>({}),
  byokModels: signal<Record<string, string>>({}),
  byokFeatures: signal<Record<string, boolean>>({ ...FEATURE_DEFAULTS }),
  isCheckingUpdate: signal(false),
  lastUpdateCheck: signal<string | null>(null),
  toasts: signal<Toast[]>([]),
};

export function addToast(message: string, type: ToastType = 'info'): string {
  const id = Math.random().toString(36).slice(2, 10);
  store.toasts.value = [...store.toasts.value, { id, message, type }].slice(-TOAST_LIMIT);
  setTimeout(() => removeToast(id), TOAST_LIFETIME_MS);
  return id;
}

export function removeToast(id: string): void {
  const next = store.toasts.value.filter((t) => t.id !== id);
  if (next.length !== store.toasts.value.length) store.toasts.value = next;
}


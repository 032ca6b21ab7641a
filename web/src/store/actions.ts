// The store's actions: each calls the core's commands in order, waits for them, then changes the
// field, so a field never shows a value the core refused to store.
import { invoke, emit } from '../bridge';
import { redact_log_text } from '../lib/redact';
import { randomUuid } from '../lib/uuid';
import { syncSettingsToCloud } from './account';
import { addToast, store, type FeatureId, type HistoryEntry } from './app-store';

export interface FeatureRow {
  id: FeatureId;
  label: string;
  byok: boolean;
  byokDefault: boolean;
}

/** The own-key providers, in the order their keys are read. */
export const PROVIDER_IDS = ['groq', 'gemini', 'openrouter', 'zhipu', 'mistral', 'deepseek', 'openai'] as const;

export const HISTORY_LIMIT = 100;
export const RECENT_LANGS_LIMIT = 3;
export const CUSTOM_PROMPT_LIMIT = 300;

/** The own-key feature table, in the order the settings show it. */
export const feature_list: readonly FeatureRow[] = [
  { id: 'translation', label: 'Translation', byok: true, byokDefault: true },
  { id: 'insight', label: 'Mirel Explain', byok: true, byokDefault: false },
  { id: 'suggest', label: 'Mirel Suggestions', byok: true, byokDefault: false },
  { id: 'lookup', label: 'Word Lookup', byok: true, byokDefault: false },
  { id: 'ocr', label: 'Screen OCR', byok: false, byokDefault: false },
];


/** The reason shown after a failure toast: the core's text, an error's message, else "Unknown". */
export function reasonText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  return 'Unknown';
}

// Saves of one setting run one after another, in the order they were asked for: two answers of
// the core may otherwise arrive out of order, and the store would keep the older value ("pir"
// after "pirate" while typing). The last value asked for is the one stored.
const chains = new Map<string, Promise<void>>();

export function inOrder(chain: string, step: () => Promise<void>): Promise<void> {
  const run = (chains.get(chain) ?? Promise.resolve()).then(step, step);
  const tail = run.catch(() => undefined);
  chains.set(chain, tail);
  void tail.then(() => {
    if (chains.get(chain) === tail) chains.delete(chain);
  });
  return run;
}

function settingAction(chain: string, failure: string, steps: () => Promise<void>, cloud?: () => Record<string, unknown>): Promise<void> {
  return inOrder(chain, async () => {
    try {
      await steps();
      if (cloud) await syncSettingsToCloud(cloud());
    } catch (err) {
      addToast(failure + reasonText(err), 'error');
    }
  });
}

/** The first `limit` UTF-16 units of text, one fewer when the cut would split a surrogate pair. */
export function cutUnits(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const last = text.charCodeAt(limit - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
}

/** Keys in the order first set, no spaces: the texts the core keeps for own-key maps. */
const compact = (map: Record<string, unknown>) => JSON.stringify(map);

export function addRecentLanguage(lang: string): void {
  store.recentTargetLangs.value = [lang, ...store.recentTargetLangs.value.filter((l) => l !== lang)].slice(0, RECENT_LANGS_LIMIT);
}

export const setSourceLang = (lang: string) =>
  settingAction(
    'source_lang',
    'Failed to set source language: ',
    async () => {
      await invoke('save_source_lang', { lang });
      if (lang !== 'Auto') {
        store.lastSourceLang.value = lang;
        invoke('save_last_source_lang', { lang }).catch(() => undefined);
      }
      store.sourceLang.value = lang;
    },
    () => ({ source_lang: lang }),
  );

export const setTargetLang = (lang: string) =>
  settingAction(
    'target_lang',
    'Failed to set language: ',
    async () => {
      await invoke('save_target_lang', { lang });
      addRecentLanguage(lang);
      store.targetLang.value = lang;
    },
    () => ({ target_lang: lang }),
  );

export const setInsightLang = (lang: string) =>
  settingAction(
    'insight_lang',
    'Failed to set insight language: ',
    async () => {
      await invoke('save_insight_lang', { lang });
      store.insightLang.value = lang;
    },
    () => ({ insight_lang: lang }),
  );

type ShortcutKind = 'summon' | 'snipe' | 'translateScreen';

const SHORTCUT_FIELD = {
  summon: 'summonShortcut',
  snipe: 'snipeShortcut',
  translateScreen: 'translateScreenShortcut',
} as const;

async function saveCheckedShortcut(kind: 'summon' | 'snipe', shortcut: string): Promise<void> {
  const save = `save_${kind}_shortcut`;
  await invoke(save, { shortcut });
  const stored = await invoke<string>(`get_${kind}_shortcut`);
  if (stored !== shortcut) {
    const name = kind === 'summon' ? 'Summon' : 'Snipe';
    console.warn(`${name} shortcut save mismatch: expected "${shortcut}", got "${String(stored)}". Retrying...`);
    await invoke(save, { shortcut });
  }
}

// The candidate is registered before it is saved: a combination the core cannot register is
// never stored, and the shortcuts stored before it are registered again (the recorder switched
// them off while it listened). So an invalid key never leaves the user without any shortcut.
function setShortcut(kind: ShortcutKind, shortcut: string, cloudKey: string): Promise<void> {
  return settingAction(
    'shortcuts',
    'Shortcut error: ',
    async () => {
      const candidate = {
        summon: store.summonShortcut.value,
        snipe: store.snipeShortcut.value,
        translateScreen: store.translateScreenShortcut.value,
        [kind]: shortcut,
      };
      try {
        await invoke('update_shortcuts', candidate);
        if (kind === 'translateScreen') await invoke('save_translate_screen_shortcut', { shortcut });
        else await saveCheckedShortcut(kind, shortcut);
      } catch (err) {
        await enableShortcuts();
        throw err;
      }
      store[SHORTCUT_FIELD[kind]].value = shortcut;
    },
    () => ({ [cloudKey]: shortcut }),
  );
}

export const setSummonShortcut = (shortcut: string) => setShortcut('summon', shortcut, 'summon_shortcut');
export const setSnipeShortcut = (shortcut: string) => setShortcut('snipe', shortcut, 'snipe_shortcut');
export const setTranslateScreenShortcut = (shortcut: string) =>
  setShortcut('translateScreen', shortcut, 'translate_screen_shortcut');

export const setScreenCaptureMode = (mode: string) =>
  settingAction(
    'screen_capture_mode',
    'Failed to set capture mode: ',
    async () => {
      await invoke('save_screen_capture_mode', { mode });
      store.screenCaptureMode.value = mode;
    },
    () => ({ screen_capture_mode: mode }),
  );

export const setTranslationTone = (tone: string) =>
  settingAction(
    'translation_tone',
    'Failed to set tone: ',
    async () => {
      await invoke('save_translation_tone', { tone });
      store.translationTone.value = tone;
    },
    () => ({ translation_tone: tone }),
  );

export function setCustomPrompt(text: string): Promise<void> {
  const prompt = cutUnits(text, CUSTOM_PROMPT_LIMIT);
  return settingAction(
    'custom_prompt',
    'Failed to set custom tone: ',
    async () => {
      await invoke('save_custom_prompt', { prompt });
      store.customPrompt.value = prompt;
    },
    () => ({ custom_prompt: prompt }),
  );
}

export function setByokEnabled(enabled: boolean): Promise<void> {
  const provider = store.byokProvider.value;
  if (enabled && !(provider && store.byokKeys.value[provider] && store.byokModels.value[provider])) {
    addToast('Select a provider, enter your API key, and save a model before enabling BYOK.', 'warning');
    return Promise.resolve();
  }
  return settingAction('byok_enabled', 'Failed to toggle BYOK: ', async () => {
    await invoke('save_byok_enabled', { enabled });
    store.byokEnabled.value = enabled;
  });
}

export const setOcrHighPrecision = (enabled: boolean) =>
  settingAction('ocr_high_precision', 'Failed to toggle Mirel Vision Pro: ', async () => {
    await invoke('save_ocr_high_precision', { enabled });
    store.ocrHighPrecision.value = enabled;
  });

export const setByokProvider = (provider: string) =>
  settingAction('byok_provider', 'Failed to set BYOK provider: ', async () => {
    await invoke('save_byok_provider', { provider });
    store.byokProvider.value = provider;
  });

export const setByokApiKey = (provider: string, key: string) =>
  settingAction('byok_keys', 'Failed to save API key: ', async () => {
    await invoke('save_secure_token', { key: 'byok_api_key_' + provider, value: key });
    const validated = { ...store.byokKeyValidated.value, [provider]: false };
    await invoke('save_byok_key_validated', { validated: compact(validated) });
    store.byokKeys.value = { ...store.byokKeys.value, [provider]: key };
    store.byokKeyValidated.value = validated;
  });

export const setByokModel = (provider: string, model: string) =>
  settingAction('byok_models', 'Failed to save model: ', async () => {
    const models = { ...store.byokModels.value, [provider]: model };
    await invoke('save_byok_models', { models: compact(models) });
    store.byokModels.value = models;
  });

export function setByokFeature(feature: string, enabled: boolean): Promise<void> {
  if (feature === 'translation' && !enabled) return Promise.resolve();
  return settingAction('byok_features', 'Failed to toggle feature: ', async () => {
    const features = { ...store.byokFeatures.value, [feature]: enabled };
    await invoke('save_byok_features', { features: compact(features) });
    store.byokFeatures.value = features;
  });
}

export const setByokKeyValidated = (provider: string, validated: boolean) =>
  settingAction('byok_keys', 'Failed to save key status: ', async () => {
    const map = { ...store.byokKeyValidated.value, [provider]: validated };
    await invoke('save_byok_key_validated', { validated: compact(map) });
    store.byokKeyValidated.value = map;
  });

type WindowOption = 'keepGhostOpen' | 'hardwareAcceleration' | 'ghostAlwaysOnTop';

// Window options show the new value at once and fall back when the core refuses to keep it.
async function windowOption(field: WindowOption, cmd: string, failure: string, enabled: boolean): Promise<void> {
  store[field].value = enabled;
  try {
    await invoke(cmd, { enabled });
  } catch (err) {
    store[field].value = !enabled;
    addToast(failure + reasonText(err), 'error');
  }
}

export const setKeepGhostOpen = (enabled: boolean) =>
  windowOption('keepGhostOpen', 'save_keep_open', 'Failed to save window preference: ', enabled);
export const setHardwareAcceleration = (enabled: boolean) =>
  windowOption('hardwareAcceleration', 'save_hardware_acceleration', 'Failed to save hardware acceleration: ', enabled);
export const setGhostAlwaysOnTop = (enabled: boolean) =>
  windowOption('ghostAlwaysOnTop', 'save_ghost_always_on_top', 'Failed to save window preference: ', enabled);

// The shortcut pair lives apart, so the overlays need not load the whole store's actions.
import { disableShortcuts, enableShortcuts } from './shortcuts';

export { disableShortcuts, enableShortcuts };

// --- history -------------------------------------------------------------------------------

const matchesId = (entry: HistoryEntry, id: unknown) => entry.id === id || entry.created_at === id;

/** "history-updated": a new entry goes first unless its id is already shown. */
export function historyWithAdded(history: HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  if (history.some((e) => e.id === entry.id)) return history;
  return [entry, ...history].slice(0, HISTORY_LIMIT);
}

/** Merges patch into every entry addressed by key (its id, else its created_at). */
export function historyWithPatch(history: HistoryEntry[], key: unknown, patch: Record<string, unknown>): HistoryEntry[] {
  if (key === undefined || key === null || key === '') return history;
  return history.map((e) => (matchesId(e, key) ? { ...e, ...patch } : e));
}

export function historyWithout(history: HistoryEntry[], key: unknown): HistoryEntry[] {
  return history.filter((e) => !matchesId(e, key));
}

async function reloadHistory(): Promise<void> {
  try {
    const list = await invoke<HistoryEntry[] | null>('get_local_history');
    store.history.value = Array.isArray(list) ? list : [];
  } catch {
    // what is shown stays
  }
}


export async function saveToHistory(sourceText: string, translatedText: string, targetLang: string, keywords: unknown[] = [], tone?: string): Promise<void> {
  store.isSavingHistory.value = true;
  const entry: HistoryEntry = {
    id: randomUuid(),
    source_text: sourceText,
    translated_text: translatedText,
    target_lang: targetLang,
    tone: tone || store.translationTone.value || 'natural',
    model: store.activeModel.value,
    keywords,
    created_at: new Date().toISOString(),
  };
  try {
    await invoke('add_to_local_history', { entry });
    store.history.value = [entry, ...store.history.value].slice(0, HISTORY_LIMIT);
    await emit('history-updated', entry);
  } catch (err) {
    console.error('History Save Error:', redact_log_text(reasonText(err)));
  }
  store.isSavingHistory.value = false;
}

export async function removeHistoryEntry(entryId: string): Promise<void> {
  store.history.value = historyWithout(store.history.value, entryId);
  try {
    await invoke('remove_from_local_history', { entryId });
  } catch (err) {
    addToast('Failed to delete entry: ' + reasonText(err), 'error');
    await reloadHistory();
  }
}

export async function updateHistoryEntry(entryId: string, patch: Record<string, unknown>): Promise<void> {
  store.history.value = historyWithPatch(store.history.value, entryId, patch);
  try {
    await invoke('update_local_history_entry', { entryId, patch });
  } catch (err) {
    console.error('History insight cache write failed:', redact_log_text(reasonText(err)));
    await reloadHistory();
  }
}

const historyKey = (text: unknown) => (typeof text === 'string' ? text.trim().toLowerCase() : '');

export function findInHistory(text: string, targetLang: string, tone?: string | null): HistoryEntry | null {
  const key = historyKey(text);
  const wanted = tone || store.translationTone.value || 'natural';
  return (
    store.history.value.find(
      (e) => historyKey(e.source_text) === key && e.target_lang === targetLang && (e.tone || 'natural') === wanted,
    ) ?? null
  );
}

// The store's actions: each calls the core's commands in order, waits for them, then changes the
// field, so a field never shows a value the core refused to store.
import type { Signal } from '@preact/signals';
import { CommandFailure, invoke, emit } from '../bridge';
import { cutUnits } from '../lib/ai';
import { reasonText } from '../lib/reason';
import { redactLogText } from '../lib/redact';
import { randomUuid } from '../lib/uuid';
import { syncSettingsToCloud } from './account';
import { addToast, store, type FeatureId, type HistoryEntry } from './app-store';
import { disableShortcuts, enableShortcuts } from './shortcuts';
import { addSaver, holdUnsaved } from './unsaved-edits';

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
export const featureList: readonly FeatureRow[] = [
  { id: 'translation', label: 'Translation', byok: true, byokDefault: true },
  { id: 'insight', label: 'Mirel Explain', byok: true, byokDefault: false },
  { id: 'suggest', label: 'Mirel Suggestions', byok: true, byokDefault: false },
  { id: 'lookup', label: 'Word Lookup', byok: true, byokDefault: false },
  { id: 'ocr', label: 'Screen OCR', byok: false, byokDefault: false },
];

// Saves of one setting run one after another, in the order they were asked for: two answers of
// the core may otherwise arrive out of order, and the store would keep the older value ("pir"
// after "pirate" while typing). The last value asked for is the one stored.
const chains = new Map<string, Promise<void>>();

// The saves under way are what the core waits for when it asks for this page's edits.
addSaver(() => Promise.all([...chains.values()]).then(() => undefined));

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
  const release = holdUnsaved();
  const run = inOrder(chain, async () => {
    try {
      await steps();
    } catch (err) {
      addToast(failure + reasonText(err), 'error');
      return;
    }
    // The upload runs beside the saves: a slow or hung backend never holds back the next save
    // of this setting, nor a translation waiting for this one.
    if (cloud) void syncSettingsToCloud(cloud());
  });
  void run.finally(release).catch(() => undefined);
  return run;
}

/** Keys in the order first set, no spaces: the texts the core keeps for own-key maps. */
const compact = (map: Record<string, unknown>) => JSON.stringify(map);

export function addRecentLanguage(lang: string): void {
  store.recentTargetLangs.value = [lang, ...store.recentTargetLangs.value.filter((l) => l !== lang)].slice(0, RECENT_LANGS_LIMIT);
}

type Store = typeof store;

/** A setting kept by one setter of the core: saved, then shown, then (some) uploaded. */
interface SettingRow<V> {
  field: keyof Store;
  save: string;
  arg: string;
  failure: string;
  /** The key of the signed-in user's settings upload. */
  cloud?: string;
  /** The value as stored, from the value asked for. */
  prepare?: (value: V) => V;
  /** What else changes once the core has the value, before the field shows it. */
  then?: (value: V) => void;
}

function setting<V extends string | boolean>(row: SettingRow<V>): (value: V) => Promise<void> {
  return (asked) => {
    const value = row.prepare ? row.prepare(asked) : asked;
    return settingAction(
      row.field,
      row.failure,
      async () => {
        await invoke(row.save, { [row.arg]: value });
        row.then?.(value);
        (store[row.field] as Signal<V>).value = value;
      },
      row.cloud === undefined ? undefined : () => ({ [row.cloud as string]: value }),
    );
  };
}

export const setSourceLang = setting<string>({
  field: 'sourceLang',
  save: 'save_source_lang',
  arg: 'lang',
  failure: 'Failed to set source language: ',
  cloud: 'source_lang',
  then: (lang) => {
    if (lang === 'Auto') return;
    store.lastSourceLang.value = lang;
    invoke('save_last_source_lang', { lang }).catch(() => undefined);
  },
});
export const setTargetLang = setting<string>({
  field: 'targetLang',
  save: 'save_target_lang',
  arg: 'lang',
  failure: 'Failed to set language: ',
  cloud: 'target_lang',
  then: addRecentLanguage,
});
export const setInsightLang = setting<string>({ field: 'insightLang', save: 'save_insight_lang', arg: 'lang', failure: 'Failed to set insight language: ', cloud: 'insight_lang' });
export const setScreenCaptureMode = setting<string>({
  field: 'screenCaptureMode',
  save: 'save_screen_capture_mode',
  arg: 'mode',
  failure: 'Failed to set capture mode: ',
  cloud: 'screen_capture_mode',
});
export const setTranslationTone = setting<string>({ field: 'translationTone', save: 'save_translation_tone', arg: 'tone', failure: 'Failed to set tone: ', cloud: 'translation_tone' });
export const setCustomPrompt = setting<string>({
  field: 'customPrompt',
  save: 'save_custom_prompt',
  arg: 'prompt',
  failure: 'Failed to set custom tone: ',
  cloud: 'custom_prompt',
  prepare: (text) => cutUnits(text, CUSTOM_PROMPT_LIMIT),
});
export const setOcrHighPrecision = setting<boolean>({ field: 'ocrHighPrecision', save: 'save_ocr_high_precision', arg: 'enabled', failure: 'Failed to toggle Mirel Vision Pro: ' });
export const setByokProvider = setting<string>({ field: 'byokProvider', save: 'save_byok_provider', arg: 'provider', failure: 'Failed to set BYOK provider: ' });
const saveByokEnabled = setting<boolean>({ field: 'byokEnabled', save: 'save_byok_enabled', arg: 'enabled', failure: 'Failed to toggle BYOK: ' });

export function setByokEnabled(enabled: boolean): Promise<void> {
  const provider = store.byokProvider.value;
  if (enabled && !(provider && store.byokKeys.value[provider] && store.byokModels.value[provider])) {
    addToast('Select a provider, enter your API key, and save a model before enabling BYOK.', 'warning');
    return Promise.resolve();
  }
  return saveByokEnabled(enabled);
}

/** The own key and its validated mark change together: their saves share one queue. */
export const KEY_CHAIN = 'byokKeys';

/** A JSON object text of the core's as an object; {} for anything else. */
export function parseObject(text: unknown): Record<string, unknown> {
  if (typeof text !== 'string' || text === '') return {};
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/**
 * Reads the provider's own key and the chosen models into this window's store as the core holds
 * them now, after this window's own saves of them. A read that fails keeps what the window has.
 */
export function readStoredOwnKey(provider: string): Promise<void> {
  if (provider === '') return Promise.resolve();
  const key = inOrder(KEY_CHAIN, async () => {
    const stored = await invoke<string>('get_secure_token', { key: 'byok_api_key_' + provider });
    const text = typeof stored === 'string' ? stored : '';
    if (store.byokKeys.value[provider] !== text) store.byokKeys.value = { ...store.byokKeys.value, [provider]: text };
  });
  const models = inOrder('byokModels', async () => {
    const text = await invoke<string>('get_byok_models');
    if (typeof text === 'string') store.byokModels.value = parseObject(text) as Record<string, string>;
  });
  return Promise.all([key, models]).then(
    () => undefined,
    () => undefined,
  );
}

/**
 * Before each own-key request: the key and model as last typed. Another window (Settings) may have
 * replaced them since this one loaded, and no event says so, since a key never travels in one.
 */
export async function readOwnKeyNow(): Promise<void> {
  if (!store.byokEnabled.value) return;
  // What Settings holds typed and not yet saved is saved first: never a key cut short.
  await invoke('save_unsaved_edits').catch(() => undefined);
  await readStoredOwnKey(store.byokProvider.value);
}

/** An own-key map kept by the core as one compact JSON text: one entry changes. */
interface MapRow {
  field: 'byokModels' | 'byokFeatures' | 'byokKeyValidated';
  save: string;
  arg: string;
  failure: string;
  chain?: string;
}

function mapSetting<V extends string | boolean>(row: MapRow): (key: string, value: V) => Promise<void> {
  return (key, value) =>
    settingAction(row.chain ?? row.field, row.failure, async () => {
      const map = { ...(store[row.field].value as Record<string, V>), [key]: value };
      await invoke(row.save, { [row.arg]: compact(map) });
      (store[row.field] as Signal<Record<string, V>>).value = map;
    });
}

export const setByokModel = mapSetting<string>({ field: 'byokModels', save: 'save_byok_models', arg: 'models', failure: 'Failed to save model: ' });
export const setByokKeyValidated = mapSetting<boolean>({
  field: 'byokKeyValidated',
  save: 'save_byok_key_validated',
  arg: 'validated',
  failure: 'Failed to save key status: ',
  chain: KEY_CHAIN,
});
const saveByokFeature = mapSetting<boolean>({ field: 'byokFeatures', save: 'save_byok_features', arg: 'features', failure: 'Failed to toggle feature: ' });

export function setByokFeature(feature: string, enabled: boolean): Promise<void> {
  if (feature === 'translation' && !enabled) return Promise.resolve();
  return saveByokFeature(feature, enabled);
}

export const setByokApiKey = (provider: string, key: string) =>
  settingAction(KEY_CHAIN, 'Failed to save API key: ', async () => {
    await invoke('save_secure_token', { key: 'byok_api_key_' + provider, value: key });
    const validated = { ...store.byokKeyValidated.value, [provider]: false };
    await invoke('save_byok_key_validated', { validated: compact(validated) });
    store.byokKeys.value = { ...store.byokKeys.value, [provider]: key };
    store.byokKeyValidated.value = validated;
  });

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

// The core answers the shortcuts it could not register as a refusal naming their rows, and any
// other failure (a text it cannot parse) without. Only a refusal of this row, or a failure about
// none, stops its save: another row's shortcut held by another program says so on that row and
// must not keep this one from changing.
function refusesThisShortcut(kind: ShortcutKind, err: unknown): boolean {
  if (!(err instanceof CommandFailure) || err.kind !== 'shortcut-refused') return true;
  return err.subjects.includes(kind);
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
        await invoke('update_shortcuts', candidate).catch((err: unknown) => {
          if (refusesThisShortcut(kind, err)) throw err;
        });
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

type WindowOption = 'keepGhostOpen' | 'hardwareAcceleration' | 'ghostAlwaysOnTop';

// Window options show the new value at once and fall back when the core refuses to keep it.
function windowOption(field: WindowOption, cmd: string, failure: string): (enabled: boolean) => Promise<void> {
  return async (enabled) => {
    store[field].value = enabled;
    try {
      await invoke(cmd, { enabled });
    } catch (err) {
      store[field].value = !enabled;
      addToast(failure + reasonText(err), 'error');
    }
  };
}

export const setKeepGhostOpen = windowOption('keepGhostOpen', 'save_keep_open', 'Failed to save window preference: ');
export const setHardwareAcceleration = windowOption('hardwareAcceleration', 'save_hardware_acceleration', 'Failed to save hardware acceleration: ');
export const setGhostAlwaysOnTop = windowOption('ghostAlwaysOnTop', 'save_ghost_always_on_top', 'Failed to save window preference: ');

// The shortcut pair lives apart, so the overlays need not load the whole store's actions.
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
    console.error('History Save Error:', redactLogText(reasonText(err)));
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
    console.error('History insight cache write failed:', redactLogText(reasonText(err)));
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

// Loading the store from the core and the update check. Only the windows that load their
// store (and main's start) need this, so it is a chunk of its own.
import { batch } from '@preact/signals';
import { currentWindowLabel, invoke, listen } from '../bridge';
import { reasonText } from '../lib/reason';
import { currentSessionUser, processDeepLink as handleReturnLink, registerAccountListeners } from './account';
import { KEY_CHAIN, PROVIDER_IDS, historyWithAdded, historyWithPatch, historyWithout, inOrder, parseObject, readStoredOwnKey } from './actions';
import { withoutSecretRuns } from '../lib/secret-runs';
import { FEATURE_DEFAULTS, addToast, setToastScrub, store, type HistoryEntry } from './app-store';

// No run of an own key this window holds is ever in a toast, whoever made its text.
setToastScrub((message) =>
  withoutSecretRuns(message, Object.values(store.byokKeys.value).flatMap((k) => (typeof k === 'string' ? [k, k.trim()] : []))),
);

export function featuresFrom(featuresText: string, byokForInsights: boolean): Record<string, boolean> {
  let features: Record<string, boolean> = { ...FEATURE_DEFAULTS };
  if (featuresText !== '') {
    try {
      const parsed: unknown = JSON.parse(featuresText);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
        features = { ...features, ...(parsed as Record<string, boolean>) };
      }
    } catch {
      // the defaults alone
    }
  } else if (byokForInsights) {
    features = { ...features, insight: true, suggest: true };
  }
  features.translation = true;
  return features;
}

const orDefault = <T>(cmd: string, fallback: T, args: Record<string, unknown> = {}): Promise<T> =>
  invoke<T>(cmd, args).then(
    (v) => (v === null || v === undefined ? fallback : v),
    () => fallback,
  );

const text = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback);
const bool = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback);

type Setter = (payload: unknown) => void;

// Keys and models are not announced (a key never travels in an event), so a window whose own-key
// switch or provider is changed elsewhere reads the chosen provider's key and model again; each
// own-key request reads them once more (readOwnKeyNow), as they may be replaced without either.
function refreshOwnKey(): void {
  void readStoredOwnKey(store.byokProvider.value);
  void inOrder(KEY_CHAIN, async () => {
    if (store.byokProvider.value === '') return;
    store.byokKeyValidated.value = parseObject(await orDefault('get_byok_key_validated', '{}')) as Record<string, boolean>;
  });
}

// Events the core's setters send, and the interface's own history events.
const LISTENERS: ReadonlyArray<[string, Setter]> = [
  ['settings-update', (p) => typeof p === 'string' && (store.targetLang.value = p)],
  ['insight-lang-update', (p) => typeof p === 'string' && (store.insightLang.value = p)],
  // Main shows it beside its logo.
  ['summon-shortcut-update', (p) => typeof p === 'string' && (store.summonShortcut.value = p)],
  ['model-update', (p) => typeof p === 'string' && (store.activeModel.value = p)],
  ['tone-update', (p) => typeof p === 'string' && (store.translationTone.value = p)],
  ['custom-prompt-update', (p) => typeof p === 'string' && (store.customPrompt.value = p)],
  ['keep-open-update', (p) => typeof p === 'boolean' && (store.keepGhostOpen.value = p)],
  ['hardware-acceleration-update', (p) => typeof p === 'boolean' && (store.hardwareAcceleration.value = p)],
  ['ghost-always-on-top-update', (p) => typeof p === 'boolean' && (store.ghostAlwaysOnTop.value = p)],
  [
    'byok-update',
    (p) => {
      if (typeof p !== 'boolean') return;
      store.byokEnabled.value = p;
      if (p && store.isInitialized.value) refreshOwnKey();
    },
  ],
  ['ocr-high-precision-update', (p) => typeof p === 'boolean' && (store.ocrHighPrecision.value = p)],
  [
    'byok-provider-update',
    (p) => {
      if (typeof p !== 'string') return;
      store.byokProvider.value = p;
      if (store.isInitialized.value) refreshOwnKey();
    },
  ],
  [
    'byok-features-update',
    (p) => {
      if (typeof p !== 'string') return;
      try {
        const parsed: unknown = p === '' ? {} : JSON.parse(p);
        if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
          store.byokFeatures.value = { ...FEATURE_DEFAULTS, ...(parsed as Record<string, boolean>) };
        }
      } catch {
        // an unreadable text changes nothing
      }
    },
  ],
  ['system-memory-pressure', () => addToast('Low system memory — close other apps to keep Qarn stable.', 'warning')],
  [
    'history-updated',
    (p) => {
      if (p && typeof p === 'object' && !Array.isArray(p)) store.history.value = historyWithAdded(store.history.value, p as HistoryEntry);
    },
  ],
  [
    'history-entry-updated',
    (p) => {
      if (!p || typeof p !== 'object' || Array.isArray(p)) return;
      const entry = p as HistoryEntry;
      store.history.value = historyWithPatch(store.history.value, entry.id ?? entry.created_at, entry);
    },
  ],
  ['history-removed', (p) => typeof p === 'string' && (store.history.value = historyWithout(store.history.value, p))],
];

/** Loads the store once per page from the core's getters (main, settings and history only). */
export async function initSettings(): Promise<void> {
  if (store.isInitialized.value || store._isInitializing.value) return;
  store._isInitializing.value = true;
  // Registration is not awaited; the listeners stay for the life of the page.
  for (const [event, apply] of LISTENERS) void listen(event, (e) => apply(e.payload));
  let label = 'main';
  try {
    label = currentWindowLabel();
  } catch {
    // a window whose label cannot be read behaves as main
  }
  registerAccountListeners(label);
  try {
    const loads = await Promise.all([
      invoke<string>('get_hardware_id'),
      orDefault('get_source_lang', 'Auto'),
      orDefault('get_target_lang', 'French'),
      orDefault('get_insight_lang', 'English'),
      orDefault('get_active_model', 'BASIC'),
      orDefault('get_summon_shortcut', 'Ctrl+Alt+Z'),
      orDefault('get_snipe_shortcut', 'Ctrl+Alt+S'),
      orDefault('get_translate_screen_shortcut', 'Ctrl+Alt+T'),
      orDefault('get_screen_capture_mode', 'active-window'),
      orDefault('get_ocr_high_precision', false),
      orDefault('get_keep_open', false),
      orDefault('get_hardware_acceleration', true),
      orDefault('get_ghost_always_on_top', true),
      orDefault<string | null>('get_last_source_lang', null),
      orDefault<unknown>('get_local_history', []),
      orDefault('get_translation_tone', 'natural'),
      orDefault('get_custom_prompt', ''),
      orDefault('get_byok_enabled', false),
      orDefault('get_byok_provider', ''),
      orDefault('get_byok_models', '{}'),
      orDefault('get_byok_features', ''),
      orDefault('get_byok_for_insights', false),
      orDefault('get_byok_key_validated', '{}'),
      orDefault<unknown>('get_cached_user', null),
      ...PROVIDER_IDS.map((p) => orDefault('get_secure_token', '', { key: `byok_api_key_${p}` })),
    ] as const);
    const [hardwareId, sourceLang, targetLang, insightLang, activeModel, summon, snipe, screen, captureMode, ocrHigh, keepOpen, hw, onTop, lastSource, history, tone, customPrompt, byokEnabled, byokProvider, models, featuresText, forInsights, validated, cachedUser, ...keys] = loads;
    const byokKeys: Record<string, string> = {};
    PROVIDER_IDS.forEach((p, i) => (byokKeys[p] = text(keys[i])));
    // A session that cannot be read (no credential store) is no session: the rest still loads.
    const user = await currentSessionUser().catch(() => null);
    const cached = cachedUser && typeof cachedUser === 'object' ? (cachedUser as Record<string, unknown>) : {};
    const meta = user?.user_metadata ?? {};
    const userName = text(meta.full_name) || text(cached.name) || null;
    const userAvatar = text(meta.avatar_url) || text(cached.avatar) || null;
    batch(() => {
      store.hardwareId.value = String(hardwareId);
      store.sourceLang.value = text(sourceLang, 'Auto');
      store.targetLang.value = text(targetLang, 'French');
      store.insightLang.value = text(insightLang, 'English');
      store.activeModel.value = text(activeModel, 'BASIC');
      store.summonShortcut.value = text(summon, 'Ctrl+Alt+Z');
      store.snipeShortcut.value = text(snipe, 'Ctrl+Alt+S');
      store.translateScreenShortcut.value = text(screen, 'Ctrl+Alt+T');
      store.screenCaptureMode.value = text(captureMode, 'active-window');
      store.ocrHighPrecision.value = bool(ocrHigh, false);
      store.keepGhostOpen.value = bool(keepOpen, false);
      store.hardwareAcceleration.value = bool(hw, true);
      store.ghostAlwaysOnTop.value = bool(onTop, true);
      store.lastSourceLang.value = typeof lastSource === 'string' ? lastSource : null;
      store.history.value = Array.isArray(history) ? (history as HistoryEntry[]) : [];
      store.translationTone.value = text(tone, 'natural');
      store.customPrompt.value = text(customPrompt);
      store.byokEnabled.value = byokEnabled === true;
      store.byokProvider.value = text(byokProvider);
      store.byokKeys.value = byokKeys;
      store.byokModels.value = parseObject(models) as Record<string, string>;
      store.byokFeatures.value = featuresFrom(text(featuresText), forInsights === true);
      store.byokKeyValidated.value = parseObject(validated) as Record<string, boolean>;
      store.user.value = user;
      store.userName.value = userName;
      store.userAvatar.value = userAvatar;
      store.isLoading.value = false;
    });
    batch(() => {
      store.isInitialized.value = true;
      store._isInitializing.value = false;
    });
  } catch {
    batch(() => {
      store._isInitializing.value = false;
      store.isLoading.value = false;
    });
  }
}

export async function checkForUpdates(silent = false): Promise<void> {
  store.isCheckingUpdate.value = true;
  store.lastUpdateCheck.value = new Date().toISOString();
  try {
    if (silent) {
      const update = await invoke<unknown>('plugin:updater|check');
      store.isCheckingUpdate.value = false;
      if (update) await invoke('open_updater');
    } else {
      await invoke('open_updater');
      store.isCheckingUpdate.value = false;
    }
  } catch (err) {
    store.isCheckingUpdate.value = false;
    if (!silent) addToast('Update check failed: ' + reasonText(err), 'error');
  }
}

const START_OFFER_KEY = 'qarn.start-update-check';

/**
 * Main's silent check at start, made once per start of the program: a page loaded again after its
 * web process ended keeps its session storage, which a new start of the program does not.
 */
export function checkForUpdatesAtStart(): Promise<void> {
  try {
    if (window.sessionStorage.getItem(START_OFFER_KEY)) return Promise.resolve();
    window.sessionStorage.setItem(START_OFFER_KEY, '1');
  } catch {
    // No storage: offering on every load beats never offering.
  }
  return checkForUpdates(true);
}

/** Sign-in return links, handed on by main's deep-link listeners. */
export function processDeepLink(url: unknown): Promise<void> {
  return handleReturnLink(url);
}

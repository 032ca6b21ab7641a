// Loading the store from the core and the update check. Only the windows that load their
// store (and main's start) need this, so it is a chunk of its own.
import { batch } from '@preact/signals';
import { invoke, listen, rejectionText } from '../bridge';
import { FEATURE_DEFAULTS, PROVIDER_IDS, addToast, store } from './app-store';

function parseObject(text: unknown): Record<string, unknown> {
  if (typeof text !== 'string' || text === '') return {};
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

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

/**
 * Loads the store once per page from the core's getters (main, settings and history only).
 * FIXME: the settings-event listeners, the history, the signed-in user and the rest of the field table
 * arrive with the full state store.
 */
export async function initSettings(): Promise<void> {
  if (store.isInitialized.value || store._isInitializing.value) return;
  store._isInitializing.value = true;
  // Registration is not awaited; the listener stays for the life of the page.
  void listen('system-memory-pressure', () => addToast('Low system memory — close other apps to keep Qarn stable.', 'warning'));
  try {
    const [hardwareId, sourceLang, targetLang, insightLang, activeModel, tone, customPrompt, hw, byokEnabled, byokProvider, models, featuresText, forInsights, ...keys] =
      await Promise.all([
        invoke<string>('get_hardware_id'),
        orDefault('get_source_lang', 'Auto'),
        orDefault('get_target_lang', 'French'),
        orDefault('get_insight_lang', 'English'),
        orDefault('get_active_model', 'BASIC'),
        orDefault('get_translation_tone', 'natural'),
        orDefault('get_custom_prompt', ''),
        orDefault('get_hardware_acceleration', true),
        orDefault('get_byok_enabled', false),
        orDefault('get_byok_provider', ''),
        orDefault('get_byok_models', '{}'),
        orDefault('get_byok_features', ''),
        orDefault('get_byok_for_insights', false),
        ...PROVIDER_IDS.map((p) => orDefault('get_secure_token', '', { key: `byok_api_key_${p}` })),
      ]);
    const byokKeys: Record<string, string> = {};
    PROVIDER_IDS.forEach((p, i) => (byokKeys[p] = String(keys[i] ?? '')));
    batch(() => {
      store.hardwareId.value = String(hardwareId);
      store.sourceLang.value = String(sourceLang);
      store.targetLang.value = String(targetLang);
      store.insightLang.value = String(insightLang);
      store.activeModel.value = String(activeModel);
      store.translationTone.value = String(tone);
      store.customPrompt.value = String(customPrompt);
      store.hardwareAcceleration.value = hw === true;
      store.byokEnabled.value = byokEnabled === true;
      store.byokProvider.value = String(byokProvider);
      store.byokKeys.value = byokKeys;
      store.byokModels.value = parseObject(models) as Record<string, string>;
      store.byokFeatures.value = featuresFrom(String(featuresText), forInsights === true);
      store.isLoading.value = false;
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
    if (!silent) addToast('Update check failed: ' + rejectionText(err), 'error');
  }
}

/** FIXME: sign-in return links are handled by the account part of the store. */
export function processDeepLink(url: unknown): void {
  if (typeof url !== 'string' || !url.includes('auth-callback')) return;
}

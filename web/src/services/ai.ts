// The arguments every AI request of the page carries, read from the store's settings.
import { BACKEND_ANON_KEY, BACKEND_URL } from '../backend-config';
import { styleArguments, type StyleArguments } from '../lib/ai';
import { store } from '../store/app-store';

export function hasBackendConfig(): boolean {
  return BACKEND_ANON_KEY !== '';
}

/** The feature's rows of the own-key settings: whether own keys serve it. */
export type OwnKeyFeature = 'insight' | 'suggest' | 'translation';

/** The style and own key a request of the feature carries, with a tone other than the chosen one where given. */
export function requestStyle(feature: OwnKeyFeature, tone?: string): StyleArguments {
  const provider = store.byokProvider.value;
  const own = store.byokEnabled.value && store.byokFeatures.value[feature] === true;
  return styleArguments({
    tone: tone ?? store.translationTone.value,
    customPrompt: store.customPrompt.value,
    ownKey: own ? { provider, key: store.byokKeys.value[provider] ?? '', model: store.byokModels.value[provider] ?? '' } : null,
  });
}

export interface AiCommandArguments extends StyleArguments {
  supabaseUrl: string;
  supabaseAnonKey: string;
  insightLang: string;
}

export function aiCommandArguments(feature: 'insight' | 'suggest', tone?: string): AiCommandArguments {
  return {
    supabaseUrl: BACKEND_URL,
    supabaseAnonKey: BACKEND_ANON_KEY,
    insightLang: store.insightLang.value,
    ...requestStyle(feature, tone),
  };
}

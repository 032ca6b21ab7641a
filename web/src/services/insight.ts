// Explanation, learner suggestions and word look-up: the three requests besides a translation.
// The history view uses the first two as well.
import { invoke } from '../bridge';
import { BACKEND_ANON_KEY, BACKEND_URL } from '../backend-config';
import { readOwnKeyNow } from '../store/actions';
import { store } from '../store/app-store';
import { characterBudget, cutToBudget, cutUnits, twiceWithinBudget } from '../lib/ai';
import { backendAccessToken } from '../store/session-token';
import { aiCommandArguments } from './ai';
import { parseModelJson } from '../lib/model-json';
import type { Keyword } from '../lib/render/KeywordText';
import type { WordData } from '../lib/render/WordPopup';

export const MALFORMED_INSIGHT = 'Translation failed: the AI returned a malformed insight. Please try again.';


export interface Explanation {
  explanation: string;
  keywords: Keyword[];
}

export async function requestExplanation(text: string, targetLang: string, hazardContext: string | null = null, tone?: string): Promise<Explanation> {
  const sessionToken = await backendAccessToken();
  await readOwnKeyNow();
  return twiceWithinBudget(async () => {
    const reply = await invoke<string>('explain_text', {
      text: cutToBudget(text),
      targetLang,
      sessionToken,
      characterLimit: characterBudget,
      hazardContext,
      ...aiCommandArguments('insight', tone),
    });
    const doc = parseModelJson(reply);
    if (!doc || typeof doc.explanation !== 'string' || doc.explanation.trim() === '') throw MALFORMED_INSIGHT;
    return { explanation: doc.explanation, keywords: Array.isArray(doc.keywords) ? (doc.keywords as Keyword[]) : [] };
  });
}

export async function requestSuggestions(text: string, translatedText: string, targetLang: string, tone?: string): Promise<string> {
  const sessionToken = await backendAccessToken();
  await readOwnKeyNow();
  const reply = await twiceWithinBudget(() =>
    invoke<string>('generate_suggestions', {
      text: cutToBudget(text),
      targetText: cutToBudget(translatedText),
      targetLang,
      sessionToken,
      characterLimit: characterBudget,
      ...aiCommandArguments('suggest', tone),
    }),
  );
  return formatSuggestions(typeof reply === 'string' ? reply : String(reply ?? ''));
}

const strings = (v: unknown) => (Array.isArray(v) ? v.filter((s): s is string => typeof s === 'string') : []);
const textOf = (v: unknown) => (typeof v === 'string' ? v : '');

export function formatSuggestions(reply: string): string {
  const doc = parseModelJson(reply);
  const list = doc && Array.isArray(doc.suggestions) ? doc.suggestions.filter((s): s is Record<string, unknown> => !!s && typeof s === 'object') : [];
  if (list.length === 0) return reply;
  return list
    .map((s) => {
      let block = '';
      const phrase = textOf(s.phrase);
      const register = textOf(s.register);
      const meaning = textOf(s.meaning);
      if (phrase) block += `### ${phrase}`;
      if (register) block += `\n*${register}*`;
      if (meaning) block += `\n\n${meaning}`;
      const synonyms = strings(s.synonyms_target);
      const cross = Array.isArray(s.cross_lang) ? s.cross_lang.filter((c): c is Record<string, unknown> => !!c && typeof c === 'object') : [];
      if (synonyms.length || cross.length) {
        block += '\n';
        if (synonyms.length) block += `\n- **Synonyms:** ${synonyms.join(', ')}`;
        if (cross.length) {
          const words = cross
            .filter((c) => textOf(c.word) !== '')
            .map((c) => (textOf(c.lang) ? `${textOf(c.word)} (${textOf(c.lang)})` : textOf(c.word)));
          block += `\n- **Across languages:** ${words.join('  ·  ')}`;
        }
      }
      return block;
    })
    .join('\n\n');
}

export interface LookupGroup {
  phrase: string;
  data: WordData & { meaning: string; translation: string; synonyms: string[] };
}

const cut55 = (v: unknown) => (typeof v === 'string' ? cutUnits(v, 55) : '');

export function parseLookupGroups(reply: unknown, phrase: string): LookupGroup[] {
  const doc = parseModelJson(typeof reply === 'string' ? reply : null);
  if (!doc) return [];
  if (Array.isArray(doc.groups)) {
    const groups = doc.groups
      .filter((g): g is Record<string, unknown> => !!g && typeof g === 'object' && typeof g.phrase === 'string' && g.phrase.trim() !== '')
      .map((g) => ({
        phrase: g.phrase as string,
        data: { meaning: cut55(g.meaning), translation: textOf(g.translation), synonyms: strings(g.synonyms) },
      }));
    if (groups.length) return groups;
  }
  if (doc.meaning !== undefined || doc.translation !== undefined) {
    return [{ phrase, data: { meaning: cut55(doc.meaning), translation: textOf(doc.translation), synonyms: strings(doc.synonyms) } }];
  }
  const keywords = Array.isArray(doc.keywords) ? doc.keywords : [];
  const synonyms = keywords.flatMap((k) => (k && typeof k === 'object' ? strings((k as Keyword).synonyms) : [])).slice(0, 6);
  return [{ phrase, data: { meaning: cut55(doc.explanation), translation: '', synonyms } }];
}

export async function requestLookup(word: string, context: string, targetLang: string, userLang: string): Promise<unknown> {
  const sessionToken = await backendAccessToken();
  await readOwnKeyNow();
  const own = store.byokEnabled.value && store.byokFeatures.value.lookup === true;
  const provider = store.byokProvider.value;
  const orNull = (v: string | undefined) => (own && v ? v : null);
  return invoke<string>('lookup_word', {
    word,
    context,
    targetLang,
    userLang,
    sessionToken,
    supabaseUrl: BACKEND_URL,
    supabaseAnonKey: BACKEND_ANON_KEY,
    byokEnabled: own ? true : null,
    byokProvider: orNull(provider),
    byokApiKey: orNull(store.byokKeys.value[provider]),
    byokModel: orNull(store.byokModels.value[provider]),
  });
}

import { CommandFailure, failureKind } from '../bridge';
import { BACKEND_ANON_KEY, BACKEND_URL } from '../backend-config';
import { NO_ANSWER_MESSAGE } from './errors';
import { store } from '../store/app-store';

/** The translation tones, in the order the chips and the settings show them. */
export const TONES = ['literal', 'natural', 'casual', 'formal', 'learner', 'custom'] as const;

/** The most text one AI request carries, in UTF-16 code units. */
export const characterBudget = 50_000;

/** The first max UTF-16 units of text, one fewer where the cut would split a surrogate pair. */
export function cutUnits(text: string, max: number): string {
  if (text.length <= max) return text;
  const last = text.charCodeAt(max - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}

export function cutToBudget(text: string): string {
  return cutUnits(text, characterBudget);
}

type SessionReader = () => Promise<string | null | undefined>;
let readAccessToken: SessionReader = async () => null;

/** The account part of the store plugs in its backend client's session reader here. */
export function setAccessTokenReader(reader: SessionReader): void {
  readAccessToken = reader;
}

export async function backendAccessToken(): Promise<string> {
  try {
    const token = await readAccessToken();
    return typeof token === 'string' && token !== '' ? token : 'guest';
  } catch {
    return 'guest';
  }
}

export function hasBackendConfig(): boolean {
  return BACKEND_ANON_KEY !== '';
}

export interface AiCommandArguments {
  supabaseUrl: string;
  supabaseAnonKey: string;
  insightLang: string;
  tone: string | null;
  customPrompt: string | null;
  byokEnabled: true | null;
  byokProvider: string | null;
  byokApiKey: string | null;
  byokModel: string | null;
}

export function aiCommandArguments(feature: 'insight' | 'suggest', tone?: string): AiCommandArguments {
  const ownKeys = store.byokEnabled.value && store.byokFeatures.value[feature] === true;
  const chosenTone = tone ?? store.translationTone.value;
  const provider = store.byokProvider.value;
  const custom = store.customPrompt.value;
  return {
    supabaseUrl: BACKEND_URL,
    supabaseAnonKey: BACKEND_ANON_KEY,
    insightLang: store.insightLang.value,
    tone: chosenTone === 'natural' || chosenTone === 'custom' ? null : chosenTone,
    customPrompt: chosenTone === 'custom' && custom !== '' ? custom : null,
    byokEnabled: ownKeys ? true : null,
    byokProvider: ownKeys ? provider : null,
    byokApiKey: ownKeys ? store.byokKeys.value[provider] ?? '' : null,
    byokModel: ownKeys ? store.byokModels.value[provider] ?? '' : null,
  };
}

/** How long one user action waits for the AI service, a second attempt included. */
export const AI_ACTION_BUDGET_MS = 45_000;

/** The time one user action has left; each attempt is given only what is left. */
export interface ActionBudget {
  left(): number;
  /** The attempt, or NO_ANSWER_MESSAGE once the budget runs out first (the attempt is not waited for). */
  run<T>(attempt: () => Promise<T>): Promise<T>;
}

// The budget's own end says what the core says of a service that never answered.
const noAnswer = () => new CommandFailure(NO_ANSWER_MESSAGE, 'no-answer');

export function actionBudget(ms = AI_ACTION_BUDGET_MS): ActionBudget {
  const deadline = Date.now() + ms;
  const left = () => deadline - Date.now();
  return {
    left,
    run<T>(attempt: () => Promise<T>): Promise<T> {
      const now = left();
      if (now <= 0) return Promise.reject(noAnswer());
      return new Promise<T>((resolve, reject) => {
        const timer = setTimeout(() => reject(noAnswer()), now);
        attempt().then(
          (v) => {
            clearTimeout(timer);
            resolve(v);
          },
          (e) => {
            clearTimeout(timer);
            reject(e);
          },
        );
      });
    },
  };
}

/** True when a failure is of a service that did not answer in time (the core's or the budget's). */
export const isNoAnswer = (err: unknown) => failureKind(err) === 'no-answer';

/**
 * One attempt and, after a failure, one more whose failure is the result, both within one budget:
 * a service that did not answer in time has used the budget up, so that is not tried again. A
 * failure leaves as its text.
 */
export async function twiceWithinBudget<T>(attempt: () => Promise<T>, budget: ActionBudget = actionBudget()): Promise<T> {
  const asText = (err: unknown) => (err instanceof CommandFailure ? err.message : err);
  try {
    return await budget.run(attempt);
  } catch (err) {
    if (isNoAnswer(err) || budget.left() <= 0) throw asText(err);
    return budget.run(attempt).catch((second: unknown) => Promise.reject(asText(second)));
  }
}

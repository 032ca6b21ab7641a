// The limits and rules every AI request of the page shares; pure, the state is read by the callers.
import { NO_ANSWER_MESSAGE } from './errors';
import { CommandFailure, failureKind } from './failure';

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

/** What a request carries of the user's style and own key. */
export interface StyleArguments {
  tone: string | null;
  customPrompt: string | null;
  byokEnabled: true | null;
  byokProvider: string | null;
  byokApiKey: string | null;
  byokModel: string | null;
}

/** The user's choices a request's style and own key come from. */
export interface StyleChoice {
  tone: string;
  customPrompt: string;
  /** The own key's provider, key and model; null when own keys do not serve this request. */
  ownKey: { provider: string; key: string; model: string } | null;
}

/**
 * The one tone rule: the natural tone is the service's default and goes as none, the custom tone
 * goes as its prompt (none while that is empty); an own key goes only when it serves the request.
 */
export function styleArguments({ tone, customPrompt, ownKey }: StyleChoice): StyleArguments {
  return {
    tone: tone === 'natural' || tone === 'custom' ? null : tone,
    customPrompt: tone === 'custom' && customPrompt !== '' ? customPrompt : null,
    byokEnabled: ownKey ? true : null,
    byokProvider: ownKey ? ownKey.provider : null,
    byokApiKey: ownKey ? ownKey.key : null,
    byokModel: ownKey ? ownKey.model : null,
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
 * failure leaves with its kind, which says what the user reads.
 */
export async function twiceWithinBudget<T>(attempt: () => Promise<T>, budget: ActionBudget = actionBudget()): Promise<T> {
  try {
    return await budget.run(attempt);
  } catch (err) {
    if (isNoAnswer(err) || budget.left() <= 0) throw err;
    return budget.run(attempt);
  }
}

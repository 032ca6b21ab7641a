// The translator's state: the signals the parts of the window draw, and what the requests keep
// beside them. Every concern of the model (translation, the pane, the choices, the menu, the
// window's events) works on this one record.
import { signal } from '@preact/signals';
import { classifyError, redactLogText } from '../../lib/errors';
import { MALFORMED_INSIGHT, type LookupGroup } from '../../services/insight';
import { reasonText } from '../../lib/reason';
import type { Keyword } from '../../lib/render/KeywordText';
import type { WordData } from '../../lib/render/WordPopup';
import { store } from '../../store/app-store';
import { MALFORMED_TRANSLATION } from './logic';

export type LoadingType = 'translate' | 'explain' | 'suggest';

/** The output shown before a request started, for Cancel. */
export interface Output {
  translation: string;
  isFromCache: boolean;
  highlights: Record<string, WordData>;
  detected: string | null;
}

export function createTranslatorState() {
  return {
    inputText: signal(''),
    translation: signal(''),
    keywords: signal<Keyword[]>([]),
    hazardLevel: signal('safe'),
    hazardReason: signal<string | null>(null),
    detectedSourceLang: signal<string | null>(null),
    isFromCache: signal(false),
    error: signal<string | null>(null),
    isLoading: signal(false),
    loadingType: signal<LoadingType>('translate'),
    showInsight: signal(false),
    insightTitle: signal(''),
    insightText: signal(''),
    outputHighlights: signal<Record<string, WordData>>({}),
    isPulsing: signal(false),
    pinned: signal(false),
    online: signal(typeof navigator === 'undefined' ? true : navigator.onLine),
    req: {
      // The request counter: each request takes a number, Cancel and every new request raise
      // it, and only the newest number's reply is applied.
      counter: 0,
      result: null as { source: string; target: string } | null,
      fetched: { explanation: null as string | null, suggestions: null as string | null },
      previous: null as Output | null,
      lookupCache: new Map<string, LookupGroup[]>(),
      // False once the view went away: a menu answered after that is ignored.
      alive: true,
    },
  };
}

export type TranslatorState = ReturnType<typeof createTranslatorState>;

export const closePane = (s: TranslatorState) => {
  s.showInsight.value = false;
};

export const forgetFetched = (s: TranslatorState) => {
  s.req.fetched = { explanation: null, suggestions: null };
};

/** The error panel's message for a failed request; the console gets the redacted text. */
export function showFailure(s: TranslatorState, tag: string, err: unknown): void {
  const text = reasonText(err);
  console.error(tag, redactLogText(text));
  s.error.value = text === MALFORMED_TRANSLATION || text === MALFORMED_INSIGHT ? text : classifyError(err).message;
}

/** Whether the shown result is of the input and target shown now. */
export const sameResult = (s: TranslatorState) =>
  !!s.req.result && s.req.result.source === s.inputText.value.trim() && s.req.result.target === store.targetLang.value;

// What the user typed and received in main outlives a reload of the page: when the shared web
// process ends, every window loads again, and the input, the reply and its keywords come back.
// Session storage outlives the page's process, and a new start of the program starts empty.
import { batch, effect } from '@preact/signals';
import type { Keyword } from '../../lib/render/KeywordText';
import type { TranslatorState } from './state';

const KEY = 'qarn.main-work';
/** Saved a moment after the last change, so that typing writes once per pause. */
export const KEEP_PAUSE_MS = 250;
/** What is kept at most (characters of its JSON); more is not kept, as the page would not show it. */
const MAX_KEPT = 1_000_000;
const MAX_KEYWORDS = 2_000;

interface Work {
  input: string;
  translation: string;
  keywords: Keyword[];
  hazardLevel: string;
  hazardReason: string | null;
  detected: string | null;
  /** The source and target of the shown reply: Enter on the same text asks no second time. */
  result: { source: string; target: string } | null;
}

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const textOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);

function read(): Work | null {
  let raw: string | null = null;
  try {
    raw = window.sessionStorage.getItem(KEY);
  } catch {
    return null;
  }
  if (!raw || raw.length > MAX_KEPT) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const r = o.result as Record<string, unknown> | null | undefined;
  return {
    input: text(o.input),
    translation: text(o.translation),
    keywords: Array.isArray(o.keywords)
      ? (o.keywords.slice(0, MAX_KEYWORDS).filter((k) => k && typeof k === 'object') as Keyword[])
      : [],
    hazardLevel: text(o.hazardLevel, 'safe'),
    hazardReason: textOrNull(o.hazardReason),
    detected: textOrNull(o.detected),
    result:
      r && typeof r === 'object' && typeof r.source === 'string' && typeof r.target === 'string'
        ? { source: r.source, target: r.target }
        : null,
  };
}

function write(w: Work): void {
  try {
    const raw = JSON.stringify(w);
    if (raw.length > MAX_KEPT) window.sessionStorage.removeItem(KEY);
    else window.sessionStorage.setItem(KEY, raw);
  } catch {
    // No storage, or full: the work is not kept, and the window goes on.
  }
}

/** Puts back what the page held before it was loaded again; nothing when nothing was kept. */
export function restoreWork(s: TranslatorState): void {
  const w = read();
  if (!w) return;
  batch(() => {
    s.inputText.value = w.input;
    s.translation.value = w.translation;
    s.keywords.value = w.keywords;
    s.hazardLevel.value = w.hazardLevel;
    s.hazardReason.value = w.hazardReason;
    s.detectedSourceLang.value = w.detected;
  });
  s.req.result = w.result;
}

/** Keeps the work from now on; the returned function stops keeping it (what is kept stays). */
export function keepWork(s: TranslatorState): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  // Read when it is written: the reply's source and target are set just after its signals.
  const now = (): Work => ({
    input: s.inputText.peek(),
    translation: s.translation.peek(),
    keywords: s.keywords.peek(),
    hazardLevel: s.hazardLevel.peek(),
    hazardReason: s.hazardReason.peek(),
    detected: s.detectedSourceLang.peek(),
    result: s.req.result,
  });
  const stop = effect(() => {
    // What the effect hears: a change of any of them saves them all.
    void [s.inputText.value, s.translation.value, s.keywords.value, s.hazardLevel.value, s.hazardReason.value];
    void s.detectedSourceLang.value;
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      write(now());
    }, KEEP_PAUSE_MS);
  });
  return () => {
    stop();
    if (timer) clearTimeout(timer);
  };
}

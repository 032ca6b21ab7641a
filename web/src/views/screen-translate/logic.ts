// Which recognised paragraphs are worth translating, how they are cut into requests, and the
// requests themselves with their retry.
import { invoke } from '../../bridge';
import { BACKEND_ANON_KEY, BACKEND_URL } from '../../backend-config';
import { actionBudget, isNoAnswer } from '../../lib/ai';
import { backendAccessToken } from '../../store/session-token';
import { classifyError } from '../../lib/errors';
import { parseModelJson } from '../../lib/model-json';

export interface OcrBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A recognised paragraph as "screen-translate-segments" carries it, with the view's id. */
export interface ViewSegment {
  id: string;
  text: string;
  bbox: OcrBox;
  lineHeight: number;
  confidence?: number | null;
  bg?: string | null;
  source?: string | null;
}

export interface TranslatedSegment extends ViewSegment {
  translation: string;
}

const LETTER = /\p{L}/u;
const LETTERS = /\p{L}/gu;
const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
const WEB_ADDRESS = /^(https?:\/\/|www\.)\S+$/i;
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const WINDOWS_PATH = /^([A-Za-z]:[\\/]|\\\\)\S+$/;

/** Addresses, paths, numbers and lone letters stay as they are on screen. */
export function isTranslatableSegment(text: string | null | undefined): boolean {
  const t = (text ?? '').trim();
  if (t === '' || !LETTER.test(t)) return false;
  if (WEB_ADDRESS.test(t) || EMAIL.test(t) || WINDOWS_PATH.test(t)) return false;
  if (CJK.test(t)) return true;
  return (t.match(LETTERS)?.length ?? 0) >= 2;
}

/**
 * Cuts the segments into requests of at most budget UTF-16 units (each segment costs its length
 * plus one); a segment longer than the budget goes whole in a batch of its own.
 */
export function splitSegmentBatches<T extends { text?: string | null }>(segments: readonly T[], budget: number): T[][] {
  const batches: T[][] = [];
  let current: T[] = [];
  let cost = 0;
  for (const s of segments) {
    const c = (s.text?.length ?? 0) + 1;
    if (current.length > 0 && cost + c > budget) {
      batches.push(current);
      current = [];
      cost = 0;
    }
    current.push(s);
    cost += c;
  }
  if (current.length > 0) batches.push(current);
  return batches;
}

export type BatchResult = Map<string, string | null>;

const INVALID_REPLY = 'invalid response from the translation service.';

async function requestBatch(
  pairs: ReadonlyArray<{ id: string; text: string }>,
  targetLang: string,
  sourceLang: string,
  tone: string | null,
  customPrompt: string | null,
): Promise<BatchResult> {
  const reply = await invoke<unknown>('translate_screen_batch', {
    segments: pairs.map((p) => [p.id, p.text]),
    targetLang,
    sourceLang,
    tone,
    customPrompt,
    sessionToken: await backendAccessToken(),
    supabaseUrl: BACKEND_URL,
    supabaseAnonKey: BACKEND_ANON_KEY,
  });
  const doc = parseModelJson(typeof reply === 'string' ? reply : null);
  const list = doc?.translations;
  if (!Array.isArray(list)) throw INVALID_REPLY;
  const out: BatchResult = new Map();
  for (const p of pairs) {
    // The first element naming an id answers it; later repeats are ignored.
    const hit = list.find((e) => e !== null && typeof e === 'object' && String((e as { id?: unknown }).id) === p.id) as
      | { translation?: unknown }
      | undefined;
    out.set(p.id, hit && typeof hit.translation === 'string' ? hit.translation : null);
  }
  return out;
}

export async function translateSegmentBatch(
  pairs: ReadonlyArray<{ id: string; text: string }>,
  targetLang: string,
  sourceLang = 'Auto',
  tone: string | null = null,
  customPrompt: string | null = null,
): Promise<BatchResult> {
  // The first request, a second after a failure and one to fill gaps share one budget.
  const budget = actionBudget();
  const once = () => budget.run(() => requestBatch(pairs, targetLang, sourceLang, tone, customPrompt));
  let first: BatchResult;
  try {
    first = await once();
  } catch (failure) {
    if (isNoAnswer(failure) || budget.left() <= 0) throw 'Translation failed: ' + classifyError(failure).message;
    try {
      return await once();
    } catch (second) {
      throw 'Translation failed: ' + classifyError(second).message;
    }
  }
  if (pairs.every((p) => first.get(p.id) != null) || budget.left() <= 0) return first;
  try {
    const extra = await once();
    return new Map(pairs.map((p) => [p.id, extra.get(p.id) ?? first.get(p.id) ?? null]));
  } catch {
    return first;
  }
}

/** The translation to draw, or null when there is none or it only repeats the source. */
export function drawableTranslation(source: string, translation: string | null | undefined): string | null {
  if (!translation) return null;
  const t = translation.trim();
  if (t === '' || t.toLowerCase() === source.trim().toLowerCase()) return null;
  return t;
}

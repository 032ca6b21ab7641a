// Reading a model's JSON reply. Models wrap the document in reasoning blocks, code fences,
// prose, or doubled template braces; the first object that parses wins.
//
// Replies are untrusted and can be as large as the core lets through, so everything here runs in
// one pass over the text: no regular expression that can backtrack, and no JSON.parse per
// candidate. A small validator walks the text instead and learns, in the same walk, the outcome
// of every object that opens inside the one it reads.

export type JsonObject = Record<string, unknown>;

/**
 * The longest reply read, in UTF-16 code units. Every request the page makes is cut to 50,000
 * characters, so a real reply stays far below this even with a long reasoning block before it;
 * reading a longer one would keep the page's thread busy for longer than a frame or two.
 */
export const MODEL_REPLY_BOUND = 4 << 20;

/**
 * The longest reply searched for an object among prose and stray braces. A longer one is read only
 * when, without its reasoning blocks and fences, it is one JSON document.
 */
export const MODEL_REPLY_SEARCH_BOUND = 1 << 20;

/**
 * The deepest nesting read. Model documents nest a few levels; the engine's parser takes time out
 * of proportion on deep ones, so it is only given what the walk has read within this depth.
 */
export const MODEL_JSON_DEPTH_BOUND = 256;

// Characters the validator may walk for one reply, over all the places it starts from. Each
// start is walked once unless it lies inside a string of an earlier walk; only replies built to
// defeat that reach the limit, and they read as no object.
const WALK_BUDGET = 4 * MODEL_REPLY_SEARCH_BOUND;

function removeBlocks(text: string, open: string, close: string): string {
  const openAt = new RegExp(open, 'gi');
  const closeAt = new RegExp(close, 'gi');
  const kept: string[] = [];
  let at = 0;
  for (;;) {
    openAt.lastIndex = at;
    const o = openAt.exec(text);
    if (!o) break;
    closeAt.lastIndex = o.index + open.length;
    const c = closeAt.exec(text);
    // Without a closing tag after this opening one, none after a later one either.
    if (!c) break;
    kept.push(text.slice(at, o.index));
    at = c.index + close.length;
  }
  if (kept.length === 0) return text;
  kept.push(text.slice(at));
  return kept.join('');
}

/** The reply without reasoning blocks (each up to its next closing tag) and code-fence marks. */
export function stripModelNoise(reply: string): string {
  return removeBlocks(removeBlocks(reply, '<think>', '</think>'), '<reasoning>', '</reasoning>').replace(/```(?:json)?/gi, '');
}

// What the validator expects next.
const VALUE = 0;
const VALUE_OR_END = 1; // just after "["
const KEY = 2;
const KEY_OR_END = 3; // just after "{"
const COLON = 4;
const AFTER_VALUE = 5;

const ARRAY = -1;
const FAILED = -1;

const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;
const isDigit = (c: number) => c >= 0x30 && c <= 0x39;
const isHex = (c: number) => isDigit(c) || (c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66);

/** The index after the string that opens at `i`, or -1 when it is not a valid JSON string before `end`. */
function skipString(text: string, i: number, end: number): number {
  for (let j = i + 1; j <= end; j++) {
    const c = text.charCodeAt(j);
    if (c === 0x22) return j + 1;
    if (c < 0x20) return -1;
    if (c === 0x5c) {
      const e = text.charCodeAt(++j);
      if (e === 0x75) {
        if (j + 4 > end) return -1;
        for (let k = 1; k <= 4; k++) if (!isHex(text.charCodeAt(j + k))) return -1;
        j += 4;
      } else if (!(e === 0x22 || e === 0x5c || e === 0x2f || e === 0x62 || e === 0x66 || e === 0x6e || e === 0x72 || e === 0x74)) {
        return -1;
      }
    }
  }
  return -1;
}

/** The index after the number that starts at `i`, or -1 when none does. */
function skipNumber(text: string, i: number, end: number): number {
  let j = i;
  if (text.charCodeAt(j) === 0x2d) j++;
  if (j > end || !isDigit(text.charCodeAt(j))) return -1;
  if (text.charCodeAt(j) === 0x30) j++;
  else while (j <= end && isDigit(text.charCodeAt(j))) j++;
  if (j <= end && text.charCodeAt(j) === 0x2e) {
    if (++j > end || !isDigit(text.charCodeAt(j))) return -1;
    while (j <= end && isDigit(text.charCodeAt(j))) j++;
  }
  const e = text.charCodeAt(j);
  if (j <= end && (e === 0x65 || e === 0x45)) {
    j++;
    const sign = text.charCodeAt(j);
    if (sign === 0x2b || sign === 0x2d) j++;
    if (j > end || !isDigit(text.charCodeAt(j))) return -1;
    while (j <= end && isDigit(text.charCodeAt(j))) j++;
  }
  return j;
}

function skipWord(text: string, i: number, end: number, word: string): number {
  return i + word.length - 1 <= end && text.startsWith(word, i) ? i + word.length : -1;
}

/**
 * Walks the JSON value that opens with the "{" at `start`, up to `end` at most, and notes in
 * `closes` for that brace and for every "{" the walk meets outside strings: its closing brace
 * plus one, or FAILED. An object that opens inside another is walked in the same state as its
 * parent from there on, so its outcome is known without a walk of its own. Answers how many
 * characters the walk read.
 */
function walkObject(text: string, start: number, end: number, closes: Int32Array): number {
  const open: number[] = [];
  let expect = VALUE;
  let i = start;
  while (i <= end) {
    const c = text.charCodeAt(i);
    if (isSpace(c)) {
      i++;
      continue;
    }
    let next = -1;
    switch (expect) {
      case VALUE:
      case VALUE_OR_END:
        if ((c === 0x7b || c === 0x5b) && open.length >= MODEL_JSON_DEPTH_BOUND) return fail(open, closes, i - start);
        if (c === 0x7b) {
          open.push(i);
          expect = KEY_OR_END;
          i++;
          continue;
        }
        if (c === 0x5b) {
          open.push(ARRAY);
          expect = VALUE_OR_END;
          i++;
          continue;
        }
        if (c === 0x5d && expect === VALUE_OR_END) break;
        if (c === 0x22) next = skipString(text, i, end);
        else if (c === 0x2d || isDigit(c)) next = skipNumber(text, i, end);
        else if (c === 0x74) next = skipWord(text, i, end, 'true');
        else if (c === 0x66) next = skipWord(text, i, end, 'false');
        else if (c === 0x6e) next = skipWord(text, i, end, 'null');
        if (next < 0) return fail(open, closes, i - start);
        i = next;
        expect = AFTER_VALUE;
        continue;
      case KEY:
      case KEY_OR_END:
        if (c === 0x7d && expect === KEY_OR_END) break;
        next = c === 0x22 ? skipString(text, i, end) : -1;
        if (next < 0) return fail(open, closes, i - start);
        i = next;
        expect = COLON;
        continue;
      case COLON:
        if (c !== 0x3a) return fail(open, closes, i - start);
        expect = VALUE;
        i++;
        continue;
      default: {
        const inArray = open[open.length - 1] === ARRAY;
        if (c === 0x2c) {
          expect = inArray ? VALUE : KEY;
          i++;
          continue;
        }
        if (c !== (inArray ? 0x5d : 0x7d)) return fail(open, closes, i - start);
      }
    }
    // A closing bracket that fits.
    const opened = open.pop()!;
    if (opened !== ARRAY) closes[opened] = i + 1;
    if (open.length === 0) return i + 1 - start;
    expect = AFTER_VALUE;
    i++;
  }
  return fail(open, closes, i - start);
}

function fail(open: number[], closes: Int32Array, read: number): number {
  for (const at of open) if (at !== ARRAY) closes[at] = FAILED;
  return read;
}

// The object of text[start, end), which the walk has read, or null.
function parseObject(text: string, start: number, end: number): JsonObject | null {
  try {
    const value: unknown = JSON.parse(text.slice(start, end));
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as JsonObject) : null;
  } catch {
    return null;
  }
}

/**
 * The first object opening at a "{" before `startsBefore`, in order, whose closing brace is
 * followed only by closing braces and white space up to `last` (doubled template braces collapse
 * so); else, when `anywhere`, the first object that parses at all (prose after it may hold a "}").
 */
function firstObject(text: string, startsBefore: number, last: number, anywhere: boolean): JsonObject | null {
  let tail = last;
  while (tail > 0 && (text.charCodeAt(tail - 1) === 0x7d || isSpace(text.charCodeAt(tail - 1)))) tail--;
  const closes = new Int32Array(last + 1);
  let budget = WALK_BUDGET;
  let fallback = -1;
  for (let at = text.indexOf('{'); at !== -1 && at < startsBefore; at = text.indexOf('{', at + 1)) {
    if (closes[at] === 0) {
      if (budget <= 0) break;
      budget -= walkObject(text, at, last, closes);
    }
    const close = closes[at];
    if (close === FAILED) continue;
    if (close >= tail) return parseObject(text, at, close);
    if (fallback < 0) fallback = at;
  }
  return anywhere && fallback >= 0 ? parseObject(text, fallback, closes[fallback]) : null;
}

/**
 * Parses a span that starts with "{" and ends with "}". A run of "{" at its start (white space
 * between them allowed) and of "}" at its end are the doubled outer braces of template-style
 * output: the object may open at any brace of the first run and close at any of the last.
 */
export function parseBracedSpan(span: string): JsonObject | null {
  if (span.length > MODEL_REPLY_BOUND || !span.startsWith('{') || !span.endsWith('}')) return null;
  return firstObject(span, leadingRunEnd(span, 0), span.length - 1, false);
}

// The end of the run of "{" (white space between them allowed) that starts at `from`.
function leadingRunEnd(text: string, from: number): number {
  let end = from;
  while (end >= 0 && end < text.length && (text.charCodeAt(end) === 0x7b || isSpace(text.charCodeAt(end)))) end++;
  return end;
}

export function parseModelJson(reply: string | null | undefined): JsonObject | null {
  if (typeof reply !== 'string' || reply === '' || reply.length > MODEL_REPLY_BOUND) return null;
  const text = stripModelNoise(reply);
  const last = text.lastIndexOf('}');
  if (last < 0) return null;
  if (text.length <= MODEL_REPLY_SEARCH_BOUND) return firstObject(text, last, last, true);
  // A longer reply is one document or nothing: the object opens at the first run of braces.
  return firstObject(text, leadingRunEnd(text, text.indexOf('{')), last, false);
}

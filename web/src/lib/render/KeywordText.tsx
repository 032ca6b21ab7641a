import type { ComponentChildren, VNode } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { parseBracedSpan } from '../model-json';
import { nearView, queueDrawStep, scrollBoxOf } from './drawing-queue';
import { leftOutNote, shownPart } from './shown-text';
import { MAX_TERMS, MAX_TERM_LENGTH, termMatcher, type TermMatcher } from './term-matcher';
import { WordPopup, type WordData } from './WordPopup';

export interface Keyword {
  word?: unknown;
  definition?: unknown;
  synonyms?: unknown;
}

export type Highlights = Record<string, WordData>;

/** The text to show: a JSON reply that reached us whole gives its translation or explanation. */
export function displayText(text: unknown): string {
  const s = text === null || text === undefined ? '' : String(text);
  const trimmed = s.trim();
  if (!trimmed.startsWith('{')) return s;
  const parsed = parseBracedSpan(trimmed);
  if (!parsed) return s;
  for (const key of ['translation', 'explanation'] as const) {
    const v = parsed[key];
    if (v !== undefined && v !== null) return typeof v === 'string' ? v : String(v);
  }
  return s;
}

/**
 * The highlight dictionary. It holds the terms that can be drawn (MAX_TERMS, none longer than
 * MAX_TERM_LENGTH); later keywords and new phrases beyond them are left out, so a reply or a stored
 * entry with thousands of keywords costs no more than one with the most that are drawn.
 */
export function buildDictionary(keywords: readonly Keyword[] | undefined, highlights: Highlights | undefined): Map<string, WordData> {
  const dict = new Map<string, WordData>();
  for (const k of Array.isArray(keywords) ? keywords : []) {
    if (dict.size >= MAX_TERMS) break;
    const word = usableWord(k);
    if (word === null) continue;
    const entry: WordData = {};
    if (typeof k.definition === 'string') entry.definition = k.definition;
    if (Array.isArray(k.synonyms)) entry.synonyms = (k.synonyms as unknown[]).filter((s): s is string => typeof s === 'string');
    dict.set(word.toLowerCase(), entry);
  }
  for (const [key, value] of Object.entries(highlights ?? {})) {
    const lower = key.toLowerCase();
    const known = dict.get(lower);
    if (!known && (dict.size >= MAX_TERMS || lower === '' || lower.length > MAX_TERM_LENGTH)) continue;
    dict.set(lower, { ...(known ?? {}), ...value });
  }
  return dict;
}

// A keyword's word as it is looked for, or null when it is none.
function usableWord(k: Keyword | null | undefined): string | null {
  if (!k || typeof k.word !== 'string') return null;
  const word = k.word.replace(/`/g, '').trim();
  return word === '' || word.length > MAX_TERM_LENGTH ? null : word;
}

/** Highlighted words drawn per reply; later matches stay plain text (each popup is a live component). */
export const MAX_HIGHLIGHTS = 500;

interface Marks {
  left: number;
}

function highlightTerms(text: string, dict: Map<string, WordData>, matcher: TermMatcher | null, keyBase: string, marks: Marks): ComponentChildren[] {
  if (!matcher || text === '' || marks.left <= 0) return [text];
  const out: ComponentChildren[] = [];
  let at = 0;
  for (const m of matcher.find(text)) {
    const data = dict.get(m.term);
    if (!data) continue;
    if (marks.left-- <= 0) break;
    if (m.start > at) out.push(text.slice(at, m.start));
    out.push(<WordPopup key={`${keyBase}-${m.start}`} word={text.slice(m.start, m.end)} data={data} />);
    at = m.end;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

// Spreading a long list into push() passes each item as an argument and overflows the stack.
function append(to: ComponentChildren[], items: ComponentChildren[]) {
  for (const item of items) to.push(item);
}

function renderInline(line: string, dict: Map<string, WordData>, matcher: TermMatcher | null, keyBase: string, marks: Marks): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  const strong = /\*\*(.+?)\*\*/g;
  let at = 0;
  let n = 0;
  const plain = (segment: string) => {
    // Single-asterisk spans; a lone asterisk is dropped.
    const em = /\*([^*]+)\*/g;
    let pos = 0;
    for (let m = em.exec(segment); m; m = em.exec(segment)) {
      if (m.index > pos) append(out, highlightTerms(segment.slice(pos, m.index).replace(/\*/g, ''), dict, matcher, `${keyBase}-${n++}`, marks));
      out.push(
        <span key={`${keyBase}-e${n++}`} class="font-black text-white">
          {highlightTerms(m[1], dict, matcher, `${keyBase}-${n++}`, marks)}
        </span>,
      );
      pos = m.index + m[0].length;
    }
    if (pos < segment.length) append(out, highlightTerms(segment.slice(pos).replace(/\*/g, ''), dict, matcher, `${keyBase}-${n++}`, marks));
  };
  for (let m = strong.exec(line); m; m = strong.exec(line)) {
    if (m.index > at) plain(line.slice(at, m.index));
    out.push(
      <span key={`${keyBase}-s${n++}`} class="font-semibold italic text-indigo-200">
        {highlightTerms(m[1], dict, matcher, `${keyBase}-${n++}`, marks)}
      </span>,
    );
    at = m.index + m[0].length;
  }
  if (at < line.length) plain(line.slice(at));
  return out;
}

function tableCells(line: string): string[] | null {
  const t = line.trim();
  if (t.length < 1 || !t.startsWith('|') || !t.endsWith('|')) return null;
  const pieces = t.split('|').map((c) => c.trim());
  return pieces.slice(1, pieces.length - 1);
}

const isSeparator = (cells: string[]) => cells.every((c) => /^[\s:-]*$/.test(c));

export interface KeywordTextProps {
  text: unknown;
  keywords?: Keyword[];
  highlights?: Highlights;
  className?: string;
}

// A reply is drawn a piece at a time: the first FIRST_PART characters (more than main's result
// box shows) with the first render, then about PIECE characters a task (see drawing-queue.ts),
// so that no task of the page's thread lays out more than that. The pieces are blocks of whole
// lines (a line ending in a break lays out the same inside a block of its own), and a line
// longer than a piece grows inside its block, so what ends up on screen is the same text, laid
// out the same, as in one go.
export const FIRST_PART = 2_000;
export const PIECE = 2_000;
// A text node of at most this many characters; adjacent text nodes lay out as one text.
const TEXT_PIECE = 1_000;
// What a highlighted word weighs beside its characters: each is a component with its own state.
const POPUP_WEIGHT = 40;

interface Block {
  parts: ComponentChildren[];
  sizes: number[];
  wrap: (parts: ComponentChildren[]) => VNode;
  whole?: VNode;
}

// Long strings in text nodes of at most TEXT_PIECE characters, cut after a blank where one is
// near, never inside a surrogate pair.
function cutText(text: string, out: ComponentChildren[], sizes: number[]) {
  let at = 0;
  while (text.length - at > TEXT_PIECE) {
    let cut = at + TEXT_PIECE;
    const blank = text.lastIndexOf(' ', cut);
    if (blank > at + TEXT_PIECE / 2) cut = blank + 1;
    else if (isHighSurrogate(text.charCodeAt(cut - 1))) cut--;
    out.push(text.slice(at, cut));
    sizes.push(cut - at);
    at = cut;
  }
  out.push(at === 0 ? text : text.slice(at));
  sizes.push(text.length - at);
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;

function weight(node: ComponentChildren): number {
  if (typeof node === 'string') return node.length;
  if (Array.isArray(node)) return node.reduce((n: number, c) => n + weight(c), 0);
  if (!node || typeof node !== 'object' || !('props' in node)) return 0;
  const v = node as VNode<{ word?: string; children?: ComponentChildren }>;
  if (v.type === WordPopup) return POPUP_WEIGHT + (v.props.word?.length ?? 0);
  return weight(v.props.children);
}

/** A reply cut into blocks, made as the drawing reaches them. */
class Drawing {
  readonly shown: string;
  private readonly left: number;
  private readonly lines: string[];
  private readonly dict: Map<string, WordData>;
  private readonly matcher: TermMatcher | null;
  private readonly marks: Marks = { left: MAX_HIGHLIGHTS };
  private next = 0;
  private noteAdded = false;
  readonly blocks: Block[] = [];
  // Parts before each block, and in all the blocks made so far.
  readonly starts: number[] = [];
  count = 0;

  constructor(text: unknown, keywords: readonly Keyword[] | undefined, highlights: Highlights | undefined) {
    this.dict = buildDictionary(keywords, highlights);
    this.matcher = termMatcher(this.dict.keys());
    const { shown, left } = shownPart(displayText(text));
    this.shown = shown;
    this.left = left;
    this.lines = shown.replace(/\\n/g, '\n').replace(/\\t/g, '\t').split('\n');
  }

  get complete(): boolean {
    return this.next >= this.lines.length && (this.left === 0 || this.noteAdded);
  }

  private add(block: Block) {
    this.starts.push(this.count);
    this.blocks.push(block);
    this.count += block.parts.length;
  }

  // The next block: a table, a gap, or lines up to about a piece.
  private makeBlock(): boolean {
    const { lines, dict, matcher, marks } = this;
    if (this.next >= lines.length) {
      if (this.left === 0 || this.noteAdded) return false;
      this.noteAdded = true;
      const note = leftOutNote(this.left);
      this.add({ parts: [null], sizes: [1], wrap: () => <span key="left-out" data-left-out class="italic text-slate-500">{note}</span> });
      return true;
    }
    const first = this.next;
    if (tableCells(lines[first])) {
      const rows: string[][] = [];
      for (let cells = tableCells(lines[this.next]); cells; cells = this.next < lines.length ? tableCells(lines[this.next]) : null) {
        if (!isSeparator(cells)) rows.push(cells);
        this.next++;
      }
      const key = first;
      // A table of separators only draws nothing, as before.
      if (rows.length === 0) return this.makeBlock();
      const parts: ComponentChildren[] = rows.map((row, r) =>
        r === 0 ? (
          <tr key="h">
            {row.map((c, i) => (
              <th key={i} class="px-2 py-1 text-left font-black uppercase text-indigo-400">
                {renderInline(c, dict, matcher, `h${key}-${i}`, marks)}
              </th>
            ))}
          </tr>
        ) : (
          <tr key={r - 1}>
            {row.map((c, i) => (
              <td key={i} class="px-2 py-1 text-slate-300">
                {renderInline(c, dict, matcher, `b${key}-${r - 1}-${i}`, marks)}
              </td>
            ))}
          </tr>
        ),
      );
      this.add({
        parts,
        sizes: rows.map((row) => row.reduce((n, c) => n + c.length, 1)),
        wrap: ([head, ...body]) => (
          <div key={`t${key}`} class="my-4 overflow-x-auto rounded-md border border-slate-800">
            <table class="w-full text-[11px]">
              <thead>{head}</thead>
              <tbody>{body}</tbody>
            </table>
          </div>
        ),
      });
      return true;
    }
    if (lines[first].trim() === '') {
      this.next++;
      this.add({ parts: [null], sizes: [1], wrap: () => <div key={`g${first}`} class="h-3" /> });
      return true;
    }
    const parts: ComponentChildren[] = [];
    const sizes: number[] = [];
    let size = 0;
    while (this.next < lines.length && size < PIECE) {
      const line = lines[this.next];
      if (line.trim() === '' || tableCells(line)) break;
      for (const node of renderInline(line, dict, matcher, `l${this.next}`, marks)) {
        if (typeof node === 'string') cutText(node, parts, sizes);
        else {
          parts.push(node);
          sizes.push(weight(node));
        }
      }
      parts.push(<br key={`br${this.next}`} />);
      sizes.push(1);
      size += line.length;
      this.next++;
    }
    this.add({ parts, sizes, wrap: (p) => <div key={`p${first}`}>{p}</div> });
    return true;
  }

  /** The number of parts drawn after `from` and about `budget` characters more, at least one. */
  advance(from: number, budget: number): number {
    let to = from;
    let spent = 0;
    for (;;) {
      while (to >= this.count) if (!this.makeBlock()) return to;
      const b = this.blockOf(to);
      spent += this.blocks[b].sizes[to - this.starts[b]];
      to++;
      if (spent >= budget) return to;
    }
  }

  blockOf(part: number): number {
    let lo = 0;
    let hi = this.starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.starts[mid] <= part) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** How many of block i's parts are drawn when `drawn` parts are. */
  drawnParts(i: number, drawn: number): number {
    const block = this.blocks[i];
    return block ? Math.max(0, Math.min(block.parts.length, drawn - this.starts[i])) : 0;
  }

  drawnWhole(i: number, drawn: number): boolean {
    const block = this.blocks[i];
    return block !== undefined && drawn - this.starts[i] >= block.parts.length;
  }

  /** Block i with its first `drawn` parts overall drawn; null when none of it is. */
  draw(i: number, drawn: number): VNode | null {
    const block = this.blocks[i];
    if (!block || this.starts[i] >= drawn) return null;
    const n = drawn - this.starts[i];
    if (n >= block.parts.length) return (block.whole ??= block.wrap(block.parts));
    return block.wrap(block.parts.slice(0, n));
  }
}

interface Progress {
  drawing: Drawing;
  drawn: number;
  // The drawing of the same text before its keywords changed, kept where the new one has not
  // reached yet, so that the text never shrinks under a reader who scrolled down.
  before: { drawing: Drawing; drawn: number } | null;
}

/**
 * The keywords that make the text's dictionary, at most MAX_TERMS: a word given again counts where
 * it came first, with what it said last, as in the dictionary. A reply's tens of thousands beyond
 * them change nothing drawn; holding and storing them only costs.
 */
export function drawableKeywords(keywords: unknown): Keyword[] {
  if (!Array.isArray(keywords)) return [];
  const out: Keyword[] = [];
  const at = new Map<string, number>();
  for (const k of keywords as Keyword[]) {
    if (at.size >= MAX_TERMS) break;
    const word = usableWord(k);
    if (word === null) continue;
    const key = word.toLowerCase();
    const known = at.get(key);
    if (known === undefined) {
      at.set(key, out.length);
      out.push(k);
    } else out[known] = k;
  }
  return out;
}

export function KeywordText({ text, keywords, highlights, className }: KeywordTextProps) {
  const drawing = useMemo(() => new Drawing(text, keywords, highlights), [text, keywords, highlights]);
  const progress = useRef<Progress | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const [step, setStep] = useState(0);
  let p = progress.current;
  if (!p || p.drawing !== drawing) {
    const before = p && p.drawing.shown === drawing.shown ? (p.before && p.before.drawn > p.drawn ? p.before : { drawing: p.drawing, drawn: p.drawn }) : null;
    p = progress.current = { drawing, drawn: drawing.advance(0, FIRST_PART), before };
  }
  const done = p.drawn >= drawing.count && drawing.complete;

  useEffect(() => {
    const now = progress.current!;
    if (done) {
      now.before = null;
      return;
    }
    const el = root.current;
    if (!el) return;
    let box: Element | null | undefined;
    let unqueue = () => {};
    let target: EventTarget | null = null;
    const resume = () => {
      stopWaiting();
      unqueue = queueDrawStep(next);
    };
    const stopWaiting = () => {
      target?.removeEventListener('scroll', resume);
      window.removeEventListener('resize', resume);
      target = null;
    };
    const next = () => {
      if (box === undefined) box = scrollBoxOf(el);
      if (!nearView(el, box)) {
        // Far below what is shown: drawn once the reader scrolls towards it.
        target = box ?? window;
        target.addEventListener('scroll', resume, { passive: true });
        window.addEventListener('resize', resume);
        return;
      }
      now.drawn = now.drawing.advance(now.drawn, PIECE);
      setStep((n) => n + 1);
    };
    unqueue = queueDrawStep(next);
    return () => {
      unqueue();
      stopWaiting();
    };
  }, [drawing, step, done]);

  const blocks: ComponentChildren[] = [];
  const before = p.before;
  for (let i = 0; ; i++) {
    // A block the new drawing has not drawn whole yet is shown as before while it has more of it.
    const block =
      before && !drawing.drawnWhole(i, p.drawn) && (before.drawing.drawnWhole(i, before.drawn) || drawing.drawnParts(i, p.drawn) === 0)
        ? before.drawing.draw(i, before.drawn)
        : drawing.draw(i, p.drawn);
    if (!block) break;
    blocks.push(block);
  }
  return (
    <div ref={root} class={className} data-drawn={done ? 'all' : 'part'}>
      {blocks}
    </div>
  );
}

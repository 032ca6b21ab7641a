import type { ComponentChildren } from 'preact';
import { parseBracedSpan } from '../model-json';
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
    if (!k || typeof k.word !== 'string') continue;
    const word = k.word.replace(/`/g, '').trim();
    if (word === '' || word.length > MAX_TERM_LENGTH) continue;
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

// A model's reply: only its first part goes on screen.
export function KeywordText({ text, keywords, highlights, className }: KeywordTextProps) {
  const dict = buildDictionary(keywords, highlights);
  const matcher = termMatcher(dict.keys());
  const { shown, left } = shownPart(displayText(text));
  const marks: Marks = { left: MAX_HIGHLIGHTS };
  const lines = shown.replace(/\\n/g, '\n').replace(/\\t/g, '\t').split('\n');
  const blocks: ComponentChildren[] = [];
  let table: string[][] | null = null;
  const flushTable = (key: number) => {
    if (!table) return;
    const [head, ...body] = table;
    blocks.push(
      <div key={`t${key}`} class="my-4 overflow-x-auto rounded-md border border-slate-800">
        <table class="w-full text-[11px]">
          {head && (
            <thead>
              <tr>
                {head.map((c, i) => (
                  <th key={i} class="px-2 py-1 text-left font-black uppercase text-indigo-400">
                    {renderInline(c, dict, matcher, `h${key}-${i}`, marks)}
                  </th>
                ))}
              </tr>
            </thead>
          )}
          <tbody>
            {body.map((row, r) => (
              <tr key={r}>
                {row.map((c, i) => (
                  <td key={i} class="px-2 py-1 text-slate-300">
                    {renderInline(c, dict, matcher, `b${key}-${r}-${i}`, marks)}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>,
    );
    table = null;
  };
  lines.forEach((line, i) => {
    const cells = tableCells(line);
    if (cells) {
      if (!isSeparator(cells)) (table ??= []).push(cells);
      return;
    }
    flushTable(i);
    if (line.trim() === '') {
      blocks.push(<div key={`g${i}`} class="h-3" />);
      return;
    }
    append(blocks, renderInline(line, dict, matcher, `l${i}`, marks));
    blocks.push(<br key={`br${i}`} />);
  });
  flushTable(lines.length);
  if (left > 0) blocks.push(<span key="left-out" data-left-out class="italic text-slate-500">{leftOutNote(left)}</span>);
  return <div class={className}>{blocks}</div>;
}

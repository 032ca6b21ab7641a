// Finding a reply's keywords in the text it is drawn with. Keywords come from the model and from
// stored entries, so their number and length are bounded, and a text is matched in one pass over
// it whatever the terms are: an automaton over the reversed terms tells, at every place of the
// text, the longest term that starts there.

/** The most terms looked for in one text; later ones are drawn as plain text. */
export const MAX_TERMS = 500;
/** The longest term looked for, in UTF-16 code units; a longer keyword is drawn as plain text. */
export const MAX_TERM_LENGTH = 100;

export interface TermMatch {
  start: number;
  end: number;
  term: string;
}

export interface TermMatcher {
  /** Where each term occurs in `text`, left to right, the longest one winning at a place, none overlapping. */
  find(text: string): TermMatch[];
}

const folded = new Map<number, number>();

// One code point to compare without letter case: its lower case of its upper case where each is
// one code point (so final and medial sigma meet), else its lower case, else itself.
function fold(cp: number): number {
  if (cp < 0x80) return cp >= 0x41 && cp <= 0x5a ? cp + 0x20 : cp;
  const known = folded.get(cp);
  if (known !== undefined) return known;
  const ch = String.fromCodePoint(cp);
  const single = (s: string) => (s.length === 1 || (s.length === 2 && s.codePointAt(0)! > 0xffff) ? s.codePointAt(0)! : -1);
  const upper = ch.toUpperCase();
  let out = single(upper) >= 0 ? single(upper.toLowerCase()) : -1;
  if (out < 0) out = single(ch.toLowerCase());
  if (out < 0) out = cp;
  folded.set(cp, out);
  return out;
}

interface Folded {
  cps: number[];
  // UTF-16 offset of each code point, and the text's length at the end.
  offsets: number[];
}

function foldText(text: string): Folded {
  const cps: number[] = [];
  const offsets: number[] = [];
  for (let i = 0; i < text.length; ) {
    const cp = text.codePointAt(i)!;
    offsets.push(i);
    cps.push(fold(cp));
    i += cp > 0xffff ? 2 : 1;
  }
  offsets.push(text.length);
  return { cps, offsets };
}

/** A matcher for the terms, taken in order up to the bounds; null when none is left. */
export function termMatcher(terms: Iterable<string>): TermMatcher | null {
  // The trie of the reversed terms: children per node, the term ending at a node, failure links.
  const children: Array<Map<number, number> | undefined> = [undefined];
  const termAt: Array<string | undefined> = [undefined];
  const depth: number[] = [0];
  let count = 0;
  for (const term of terms) {
    if (count >= MAX_TERMS) break;
    if (term === '' || term.length > MAX_TERM_LENGTH) continue;
    const { cps } = foldText(term);
    let node = 0;
    for (let k = cps.length - 1; k >= 0; k--) {
      const kids = (children[node] ??= new Map());
      let next = kids.get(cps[k]);
      if (next === undefined) {
        next = children.length;
        kids.set(cps[k], next);
        children.push(undefined);
        termAt.push(undefined);
        depth.push(depth[node] + 1);
      }
      node = next;
    }
    if (termAt[node] === undefined) count++;
    termAt[node] ??= term;
  }
  if (count === 0) return null;

  // Breadth first, so a node's failure link and its longest term are known before its children's.
  const failure = new Int32Array(children.length);
  const longest = new Int32Array(children.length); // the deepest node with a term on the failure chain, or -1
  longest[0] = -1;
  const queue: number[] = [0];
  for (let q = 0; q < queue.length; q++) {
    const node = queue[q];
    const kids = children[node];
    if (!kids) continue;
    for (const [cp, child] of kids) {
      if (node !== 0) {
        let f = failure[node];
        while (f !== 0 && !children[f]?.has(cp)) f = failure[f];
        failure[child] = children[f]?.get(cp) ?? 0;
      }
      longest[child] = termAt[child] !== undefined ? child : longest[failure[child]];
      queue.push(child);
    }
  }

  const step = (state: number, cp: number): number => {
    for (;;) {
      const next = children[state]?.get(cp);
      if (next !== undefined) return next;
      if (state === 0) return 0;
      state = failure[state];
    }
  };

  return {
    find(text: string): TermMatch[] {
      const { cps, offsets } = foldText(text);
      // Read backwards, the automaton's longest term ending at a code point is the longest term
      // of the text starting there.
      const startsHere = new Int32Array(cps.length);
      let state = 0;
      for (let k = cps.length - 1; k >= 0; k--) {
        state = step(state, cps[k]);
        startsHere[k] = longest[state];
      }
      const out: TermMatch[] = [];
      for (let k = 0; k < cps.length; ) {
        const node = startsHere[k];
        if (node < 0) {
          k++;
          continue;
        }
        const end = k + depth[node];
        out.push({ start: offsets[k], end: offsets[end], term: termAt[node]! });
        k = end;
      }
      return out;
    },
  };
}

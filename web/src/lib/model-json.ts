// Reading a model's JSON reply. Models wrap the document in reasoning blocks, code fences,
// prose, or doubled template braces; the first object that parses wins.

export type JsonObject = Record<string, unknown>;

function tryParse(span: string): JsonObject | null {
  try {
    const value: unknown = JSON.parse(span);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as JsonObject) : null;
  } catch {
    return null;
  }
}

const LEADING_RUN = /^\{(?:\s*\{)+/;
const TRAILING_RUN = /\}(?:\s*\})+$/;

/**
 * Parses a span that starts with "{" and ends with "}". The span is tried as it stands first, so
 * an object that ends in a nested object ("}}") parses; then with the doubled outer braces of
 * template-style output removed, as many from each end as were added.
 */
export function parseBracedSpan(span: string): JsonObject | null {
  const direct = tryParse(span);
  if (direct) return direct;
  const lead = span.match(LEADING_RUN)?.[0] ?? '{';
  const trail = span.match(TRAILING_RUN)?.[0] ?? '}';
  const leadCount = lead.split('{').length - 1;
  const trailCount = trail.split('}').length - 1;
  if (leadCount < 2 && trailCount < 2) return null;
  const collapsed = tryParse('{' + span.slice(lead.length, span.length - trail.length) + '}');
  if (collapsed) return collapsed;
  // "{{ {...} }}" with a nested object at its end: strip the same number of braces from both ends.
  let inner = span;
  for (let k = 1; k < Math.min(leadCount, trailCount); k++) {
    inner = inner.replace(/^\{\s*/, '').replace(/\s*\}$/, '');
    const parsed = tryParse(inner);
    if (parsed) return parsed;
  }
  return null;
}

/** The end of the object that opens at `start`, honouring strings, or -1. */
function balancedEnd(text: string, start: number): number {
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{') depth++;
    else if (c === '}' && --depth === 0) return i;
  }
  return -1;
}

export function stripModelNoise(reply: string): string {
  return reply
    .replace(/<think>[\s\S]*?<\/think>/gi, '')
    .replace(/<reasoning>[\s\S]*?<\/reasoning>/gi, '')
    .replace(/```(?:json)?/gi, '');
}

export function parseModelJson(reply: string | null | undefined): JsonObject | null {
  if (typeof reply !== 'string' || reply === '') return null;
  const text = stripModelNoise(reply);
  const last = text.lastIndexOf('}');
  const starts: number[] = [];
  for (let i = text.indexOf('{'); i !== -1 && i < last; i = text.indexOf('{', i + 1)) starts.push(i);
  for (const start of starts) {
    const parsed = parseBracedSpan(text.slice(start, last + 1));
    if (parsed) return parsed;
  }
  // Prose after the object may hold a "}" of its own; take the object's own closing brace then.
  for (const start of starts) {
    const end = balancedEnd(text, start);
    if (end !== -1 && end !== last) {
      const parsed = parseBracedSpan(text.slice(start, end + 1));
      if (parsed) return parsed;
    }
  }
  return null;
}

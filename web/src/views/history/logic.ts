// The history window's decisions, apart from its components so they can be tested as tables.
import { characterBudget } from '../../lib/ai';
import type { HistoryEntry } from '../../store/app-store';

export type DrawerField = 'explanation' | 'suggestions';

export const FIELDS: ReadonlyArray<{ field: DrawerField; label: string; title: string }> = [
  { field: 'explanation', label: 'Explain', title: 'Mirel Insight' },
  { field: 'suggestions', label: 'Suggestions', title: 'Mirel Suggestions' },
];

export const LIMIT_ERROR = `Character limit exceeded (${characterBudget} max).`;
export const CONFIG_ERROR = 'Configuration Error: Supabase credentials not found.';

/** An entry is addressed by its id, else by its creation time. */
export const entryAddress = (e: HistoryEntry): string => String(e.id ?? e.created_at ?? '');

const lowerOf = (v: unknown) => (typeof v === 'string' ? v.toLowerCase() : '');

/** Every entry for a blank query; else those whose source or translation holds it (blanks count). */
export function filterHistory(list: readonly HistoryEntry[], query: string): HistoryEntry[] {
  if (query.trim() === '') return [...list];
  const q = query.toLowerCase();
  return list.filter((e) => lowerOf(e.source_text).includes(q) || lowerOf(e.translated_text).includes(q));
}

export const savedText = (e: HistoryEntry, field: DrawerField): string | null => {
  const v = e[field];
  return typeof v === 'string' && v.trim() !== '' ? v : null;
};

/** Why a drawer request may not start, or null. */
export function preflight(source: string, ownKeysApply: boolean, hasBackend: boolean): string | null {
  if (source.length > characterBudget) return LIMIT_ERROR;
  if (!ownKeysApply && !hasBackend) return CONFIG_ERROR;
  return null;
}

export interface FieldButton {
  state: 'active' | 'saved' | 'plain';
  disabled: boolean;
  title: string;
}

export function fieldButton(
  entry: HistoryEntry,
  field: DrawerField,
  drawer: { entryId: string; field: DrawerField; loading: boolean } | null,
): FieldButton {
  const { label } = FIELDS.find((f) => f.field === field)!;
  const open = drawer !== null && drawer.entryId === entryAddress(entry) && drawer.field === field;
  const saved = savedText(entry, field) !== null;
  const noTranslation = field === 'suggestions' && (typeof entry.translated_text !== 'string' || entry.translated_text.trim() === '');
  const otherLoading = drawer !== null && drawer.loading && !open;
  return {
    state: open ? 'active' : saved ? 'saved' : 'plain',
    disabled: noTranslation || otherLoading,
    title: noTranslation ? `${label} needs a translation` : saved ? `${label} (saved: opens without a new request)` : label,
  };
}

/** Two-digit hour and minute of an entry's creation, in the system's form; empty when unreadable. */
export function entryTime(createdAt: unknown): string {
  if (typeof createdAt !== 'string') return '';
  const d = new Date(createdAt);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

// Which global shortcuts the core could not register, and why (another program holds the
// combination, or it lacks Ctrl, Alt or Win): the settings rows show it, main says it once.
import { signal } from '@preact/signals';
import { invoke } from '../bridge';

import { SHORTCUTS, type ShortcutId } from '../lib/shortcut-labels';

export { SHORTCUTS, type ShortcutId } from '../lib/shortcut-labels';

export interface Refusal {
  shortcut: string;
  error: string;
}

export type ShortcutStatus = Record<ShortcutId, Refusal | null>;


/** A letter alone (or with Shift) is what the user types; the core refuses it as a shortcut. */
export const NEEDS_MODIFIER_TEXT = 'A global shortcut needs Ctrl, Alt or Win besides its key.';

const EMPTY: ShortcutStatus = { summon: null, snipe: null, translateScreen: null };

function refusal(value: unknown): Refusal | null {
  if (!value || typeof value !== 'object') return null;
  const { shortcut, error } = value as Record<string, unknown>;
  return typeof shortcut === 'string' && typeof error === 'string' ? { shortcut, error } : null;
}

/** The core's word on the shortcuts; a failed read says nothing is refused. */
export async function readShortcutStatus(): Promise<ShortcutStatus> {
  try {
    const answer = (await invoke<Record<string, unknown> | null>('get_shortcut_status')) ?? {};
    return { summon: refusal(answer.summon), snipe: refusal(answer.snipe), translateScreen: refusal(answer.translateScreen) };
  } catch {
    return EMPTY;
  }
}

/** The page's latest reading, for the settings rows. */
export const shortcutStatus = signal<ShortcutStatus>(EMPTY);

export function refreshShortcutStatus(): Promise<void> {
  return readShortcutStatus().then((s) => {
    shortcutStatus.value = s;
  });
}

/** One line naming every shortcut that does not work, or null when all do; shortcuts that
 *  fail for one reason (the desktop delivers none of them) share it, said once. */
export function refusedShortcutsText(status: ShortcutStatus): string | null {
  const byReason = new Map<string, string[]>();
  for (const { id, label } of SHORTCUTS) {
    const r = status[id];
    if (!r) continue;
    const named = byReason.get(r.error) ?? [];
    named.push(`${label} (${r.shortcut})`);
    byReason.set(r.error, named);
  }
  const parts = [...byReason].map(([error, named]) => `${named.join(', ')}: ${error}`);
  return parts.length ? `Shortcut not working: ${parts.join('; ')}` : null;
}

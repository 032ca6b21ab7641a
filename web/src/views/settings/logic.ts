// The settings page's decisions, apart from its components so they can be tested as tables.
import { redact_log_text } from '../../lib/redact';
import { withoutSecretRuns } from '../../lib/secret-runs';

export const TONES = ['literal', 'natural', 'casual', 'formal', 'learner', 'custom'] as const;
export const CUSTOM_TONE_LIMIT = 20;

export const CAPTURE_MODES = [
  { id: 'active-window', label: 'Active Window', line: 'Captures only the foreground window.' },
  { id: 'work-area', label: 'Full Screen (no taskbar)', line: 'Captures the whole screen, excluding the Windows taskbar.' },
] as const;

export const same_language = (a: unknown, b: unknown) =>
  typeof a === 'string' && typeof b === 'string' && a.trim().toLowerCase() === b.trim().toLowerCase();

export function pick_other_language(lang: string, recent: readonly string[]): string {
  return [...recent, 'English', 'French', 'English', 'Spanish'].find((l) => !same_language(l, lang)) ?? 'German';
}

/** The target a choice saves, and the note shown when the choice equalled a fixed source. */
export function chooseTarget(chosen: string, sourceLang: string, recent: readonly string[]): { lang: string; toast: string | null } {
  if (sourceLang !== 'Auto' && same_language(sourceLang, chosen)) {
    const other = pick_other_language(chosen, recent);
    return { lang: other, toast: `Can't translate ${chosen} to itself — switched target to ${other} instead.` };
  }
  return { lang: chosen, toast: null };
}

// --- shortcut recorder ------------------------------------------------------------------------

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta', 'OS']);

export const isModifierKey = (key: string) => MODIFIER_KEYS.has(key);

type ModifierState = Pick<KeyboardEvent, 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>;

/** The held modifiers, in the order a shortcut text names them. */
export function modifierNames(e: ModifierState): string[] {
  const names: string[] = [];
  if (e.ctrlKey) names.push('Ctrl');
  if (e.altKey) names.push('Alt');
  if (e.shiftKey) names.push('Shift');
  if (e.metaKey) names.push('Win');
  return names;
}

/** Ctrl, Alt or Win held: without one, a global shortcut would take a key the user types. */
export const hasCommandModifier = (e: ModifierState) => e.ctrlKey || e.altKey || e.metaKey;

/** "Ctrl+Alt+Z" from the modifier state and the browser's key value (in capitals). */
export function shortcutText(e: ModifierState & { key: string }): string {
  return [...modifierNames(e), e.key.toUpperCase()].join('+');
}

export const shortcutCaps = (shortcut: string) => shortcut.split('+').filter((p) => p !== '');

// --- hardware acceleration ------------------------------------------------------------------

export const restartBannerShown = (baseline: boolean | null, value: boolean) => baseline !== null && baseline !== value;

// --- own keys -------------------------------------------------------------------------------

export const PROVIDERS = [
  { id: 'groq', text: 'groq', model: 'llama-3.1-8b-instant' },
  { id: 'gemini', text: 'gemini', model: 'gemini-2.0-flash' },
  { id: 'openrouter', text: 'openrouter', model: 'google/gemini-2.0-flash-exp:free' },
  { id: 'zhipu', text: 'Z', model: 'glm-5.2' },
  { id: 'mistral', text: 'mistral', model: 'mistral-small-latest' },
  { id: 'deepseek', text: 'deepseek', model: 'deepseek-chat' },
  { id: 'openai', text: 'openai', model: 'gpt-4o-mini' },
] as const;

export const HINT_TEST = 'Click Test to verify your key before enabling.';
export const HINT_SETUP = 'Select a provider, enter your API key, and save a model to enable.';

export interface OwnKeyState {
  enabled: boolean;
  provider: string;
  keys: Readonly<Record<string, string>>;
  models: Readonly<Record<string, string>>;
  validated: Readonly<Record<string, boolean>>;
}

export interface OwnKeyView {
  key: string;
  savedModel: string;
  configured: boolean;
  ready: boolean;
  /** The switch takes clicks: always to switch off, to switch on only when ready. */
  switchUsable: boolean;
  hint: string | null;
}

export function ownKeyView(s: OwnKeyState): OwnKeyView {
  const key = (s.provider && s.keys[s.provider]) || '';
  const savedModel = (s.provider && s.models[s.provider]) || '';
  const configured = s.provider !== '' && key !== '' && savedModel !== '';
  const ready = configured && s.validated[s.provider] === true;
  const switchUsable = s.enabled || ready;
  return { key, savedModel, configured, ready, switchUsable, hint: switchUsable ? null : configured ? HINT_TEST : HINT_SETUP };
}

/**
 * The key test's failure as shown: the core's text, but never the key itself. Providers quote
 * part or all of a refused key in their messages, masked or re-cased too, so every run of the
 * key is cut out before the interface's redaction runs over the rest.
 */
export function keyTestFailureText(reason: string, key: string): string {
  return redact_log_text(withoutSecretRuns(reason, [key, key.trim()]));
}

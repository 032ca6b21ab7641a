// The settings page's decisions, apart from its components so they can be tested as tables.
import { redactLogText } from '../../lib/redact';
import { withoutSecretRuns } from '../../lib/secret-runs';

export const CUSTOM_TONE_LIMIT = 20;

// --- the platform the page runs on ------------------------------------------------------------

const onWindows = (userAgent: string) => userAgent.toLowerCase().includes('windows');

/** Where the core honours the acceleration setting: Windows' web view, and WebKitGTK on X11. */
export const accelerationSwitchShown = (userAgent: string) => /windows|x11|linux/i.test(userAgent);

export const startupLine = (userAgent: string) =>
  `Start Mirel minimized in your tray when ${onWindows(userAgent) ? 'Windows begins' : 'you log in'}.`;

export const captureModes = (userAgent: string) =>
  [
    { id: 'active-window', label: 'Active Window', line: 'Captures only the foreground window.' },
    {
      id: 'work-area',
      label: 'Full Screen (no taskbar)',
      line: `Captures the whole screen, excluding ${onWindows(userAgent) ? 'the Windows taskbar' : 'the panels'}.`,
    },
  ] as const;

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

const OWN_NAME: Record<string, string> = { Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Meta: 'Win', OS: 'Win' };
const NAME_ORDER = ['Ctrl', 'Alt', 'Shift', 'Win'];

/**
 * The modifiers held once a modifier key's own press or release is over. The flags of the event
 * may tell the state before it: on X11 the release of the last modifier still carries its flag.
 */
export function heldAfter(e: ModifierState & { key: string; type: string }): string[] {
  const names = modifierNames(e);
  const own = OWN_NAME[e.key];
  if (!own) return names;
  if (e.type === 'keyup') return names.filter((n) => n !== own);
  return NAME_ORDER.filter((n) => n === own || names.includes(n));
}

/** Ctrl, Alt or Win held: without one, a global shortcut would take a key the user types. */
export const hasCommandModifier = (e: ModifierState) => e.ctrlKey || e.altKey || e.metaKey;

/** "Ctrl+Alt+Z" from the modifier state and the browser's key value (in capitals). */
export function shortcutText(e: ModifierState & { key: string }): string {
  return [...modifierNames(e), e.key.toUpperCase()].join('+');
}

// The core's reading of a shortcut text: case, blanks and the order of the modifiers do not count,
// and Control, Meta, Super and Command are other names of Ctrl and Win.
const MODIFIER_WORDS: Record<string, string> = {
  CTRL: 'CTRL', CONTROL: 'CTRL', ALT: 'ALT', SHIFT: 'SHIFT', WIN: 'WIN', META: 'WIN', SUPER: 'WIN', COMMAND: 'WIN',
};
function combination(shortcut: string): string {
  const mods = new Set<string>();
  let key = '';
  for (const raw of shortcut.split('+')) {
    const part = raw.trim().toUpperCase();
    if (MODIFIER_WORDS[part]) mods.add(MODIFIER_WORDS[part]);
    else key = part;
  }
  return [...[...mods].sort(), key].join('+');
}

/** Whether two shortcut texts name one combination, which the core registers only once. */
export const sameCombination = (a: string, b: string) => combination(a) === combination(b);

/** A combination that another shortcut of the program has: the recorder refuses it. */
export const takenText = (label: string) => `Already used by ${label}. Choose another combination.`;

/**
 * Modifiers were held and let go with no key between: a combination that another program holds
 * never reaches the page, so this is all the recorder sees of it.
 */
export const noKeyText = (modifiers: string[]) =>
  `No key arrived with ${modifiers.join('+')}. If you pressed one, that combination seems taken by another program: try another.`;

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
  return redactLogText(withoutSecretRuns(reason, [key, key.trim()]));
}

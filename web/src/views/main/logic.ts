// The translator's decisions, kept apart from the view so each can be checked on its own.
import { BACKEND_ANON_KEY, BACKEND_URL } from '../../backend-config';
import { characterBudget, cutToBudget, cutUnits } from '../../lib/ai';
import { pickOtherLanguage, sameLanguage } from '../../lib/language-choice';
import { parseModelJson } from '../../lib/model-json';
import type { Keyword } from '../../lib/render/KeywordText';
import { requestStyle } from '../../services/ai';
import { store } from '../../store/app-store';

export const LIMIT_ERROR = `Character limit exceeded (${characterBudget} max).`;
export const CONFIG_ERROR = 'Configuration Error: Supabase credentials not found.';
/** Where a user without the hosted backend goes instead. */
export const CONFIG_HINT = 'This installation has no hosted backend. Translate with your own key: Settings → API Keys (BYOK).';
export const MALFORMED_TRANSLATION = 'Translation failed: the AI returned a malformed response. Please try again.';
export const identityRetryHint =
  'IMPORTANT: your previous translation attempt returned the input text unchanged. This is invalid — you MUST produce a genuine translation into the target language, not a copy of the input.';

export interface Collision {
  source: string | null;
  target: string;
}

/** When the model detected the target language itself: the new source (or null: unchanged) and target. */
export function detectLanguageCollision(detected: string | null, source: string, target: string, recent: readonly string[]): Collision | null {
  if (!detected || !sameLanguage(detected, target)) return null;
  const explicit = source !== '' && source !== 'Auto';
  return {
    source: explicit && !sameLanguage(source, detected) ? detected : null,
    target: pickOtherLanguage(detected, recent),
  };
}

export interface TranslateReply {
  translation: string;
  detected: string | null;
  hazardLevel: string;
  hazardReason: string | null;
  keywords: Keyword[];
}

export function parseTranslateReply(reply: unknown): TranslateReply | null {
  const doc = parseModelJson(typeof reply === 'string' ? reply : null);
  if (!doc || typeof doc.translation !== 'string' || doc.translation.trim() === '') return null;
  const detected = typeof doc.detected_source_lang === 'string' ? doc.detected_source_lang.trim() : '';
  const level = typeof doc.hazard_level === 'string' && doc.hazard_level !== '' ? doc.hazard_level : 'safe';
  return {
    translation: doc.translation,
    detected: detected === '' ? null : detected,
    hazardLevel: level,
    hazardReason: typeof doc.hazard_reason === 'string' ? doc.hazard_reason : null,
    keywords: Array.isArray(doc.keywords) ? (doc.keywords as Keyword[]) : [],
  };
}

export const ownKeysFor = (feature: string) => store.byokEnabled.value && store.byokFeatures.value[feature] === true;

/** Why a request cannot start, or null: too long, or nowhere to send it. */
export function requestBlocker(text: string, feature: string): string | null {
  if (text.length > characterBudget) return LIMIT_ERROR;
  if (!ownKeysFor(feature) && BACKEND_ANON_KEY === '') return CONFIG_ERROR;
  return null;
}

export function translateArguments(text: string, target: string, sessionToken: string, retry = false): Record<string, unknown> {
  const style = requestStyle('translation');
  const custom = style.customPrompt;
  return {
    text: cutToBudget(text),
    sourceLang: store.sourceLang.value || 'Auto',
    targetLang: target,
    userLang: store.insightLang.value || 'English',
    sessionToken,
    supabaseUrl: BACKEND_URL,
    supabaseAnonKey: BACKEND_ANON_KEY,
    characterLimit: characterBudget,
    ...style,
    customPrompt: retry ? (custom ? `${custom}\n\n${identityRetryHint}` : identityRetryHint) : custom,
  };
}

/** A history entry the cache may serve: a translation that is not a raw JSON reply. */
export function cachedTranslation(entry: { translated_text?: unknown } | null): string | null {
  const t = entry && typeof entry.translated_text === 'string' ? entry.translated_text : '';
  return t !== '' && !t.trim().startsWith('{') ? t : null;
}

/** What lies beyond the limit: its first 200 units, and whether more follow; null within the limit. */
export function excessPreview(text: string): { shown: string; more: boolean } | null {
  if (text.length <= characterBudget) return null;
  // The excess starts where the part that could be sent ends, so a pair at the limit shows whole.
  const rest = text.slice(cutToBudget(text).length);
  const shown = cutUnits(rest, 200);
  return { shown, more: rest.length > shown.length };
}

export const shortcutCaps = (shortcut: string) => shortcut.split('+').map((p) => p.trim().toUpperCase()).filter((p) => p !== '');

export interface MenuItem {
  label: string;
  icon: string;
  action: string;
}

export const wordCount = (text: string) => (text.trim() === '' ? 0 : text.trim().split(/\s+/).length);

export function contextMenuItems(zone: string, surface: string, hasSelection: boolean, words: number): MenuItem[] {
  const items: MenuItem[] = [];
  if (zone === 'input' && hasSelection) items.push({ label: 'Cut', icon: 'cut', action: 'cut' });
  if (hasSelection) items.push({ label: 'Copy', icon: 'copy', action: 'copy' });
  if (zone === 'input') items.push({ label: 'Paste', icon: 'paste', action: 'paste' });
  if (zone === 'result' && surface !== 'insight' && words >= 1 && words <= 40) items.push({ label: 'Insight', icon: 'insight', action: 'insight' });
  return items;
}

export const menuHeight = (rows: number) => rows * 33 + 8;

/** The custom-tone hint: 176 × 86, centred on the chip, its bottom edge 6 px above it. */
export function toneHintAnchor(chip: { left: number; width: number; top: number }) {
  return { clientX: chip.left + chip.width / 2 - 88, clientY: chip.top - 6, width: 176, height: 86, placement: 'above' as const };
}

export const FIT_MIN_HEIGHT = 450;
export const FIT_MAX_HEIGHT = 800;
export const PANE_MIN_WIDTH = 880;

export function fittedHeight(overhead: number, inputHeight: number, contentHeight: number): number {
  return Math.min(FIT_MAX_HEIGHT, Math.max(FIT_MIN_HEIGHT, overhead + inputHeight + Math.max(contentHeight, 120)));
}

/**
 * The window width with the pane open or closed, and what to remember for the pane's closing.
 * The former width is kept until the window has it again: a fitting that runs before the
 * narrowing has reached the window still measures the wide one.
 */
export function fittedWidth(paneOpen: boolean, current: number, remembered: number | null): { width: number; remembered: number | null } {
  if (paneOpen) return { width: Math.max(current, remembered ?? 0, PANE_MIN_WIDTH), remembered: remembered ?? current };
  return { width: remembered ?? current, remembered: remembered !== null && remembered !== current ? remembered : null };
}

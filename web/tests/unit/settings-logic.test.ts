import { describe, expect, it } from 'vitest';
import {
  HINT_SETUP,
  HINT_TEST,
  keyTestFailureText,
  ownKeyView,
  restartBannerShown,
  shortcutText,
  type OwnKeyState,
} from '../../src/views/settings/logic';
import { chooseTarget } from '../../src/lib/language-choice';

const recent = ['French', 'English', 'Spanish'];

describe('choosing the default target', () => {
  it.each([
    ['a fixed source equal to the choice switches', 'French', 'french', 'English', "Can't translate french to itself — switched target to English instead."],
    ['trimmed and case-blind', ' German ', 'german', 'French', "Can't translate german to itself — switched target to French instead."],
    ['Auto takes any target', 'Auto', 'French', 'French', null],
    ['another language is taken', 'German', 'French', 'French', null],
  ])('%s', (_n, source, chosen, lang, toast) => {
    expect(chooseTarget(chosen, source, recent)).toEqual({ lang, toast });
  });
});

describe('shortcut text', () => {
  const none = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };
  it.each([
    ['Ctrl, Alt, then Z', { ...none, ctrlKey: true, altKey: true, key: 'z' }, 'Ctrl+Alt+Z'],
    ['a lone key', { ...none, key: 'z' }, 'Z'],
    ['the fixed modifier order', { ctrlKey: true, altKey: true, shiftKey: true, metaKey: true, key: 'k' }, 'Ctrl+Alt+Shift+Win+K'],
    ['a function key', { ...none, ctrlKey: true, key: 'F5' }, 'Ctrl+F5'],
    ['the shifted character', { ...none, shiftKey: true, key: '!' }, 'Shift+!'],
  ])('%s', (_n, e, text) => expect(shortcutText(e)).toBe(text));
});

describe('the own-key switch', () => {
  const base: OwnKeyState = { enabled: false, provider: '', keys: {}, models: {}, validated: {} };
  it.each<[string, Partial<OwnKeyState>, boolean, string | null]>([
    ['no provider', {}, false, HINT_SETUP],
    ['a key but no model', { provider: 'groq', keys: { groq: 'k' } }, false, HINT_SETUP],
    ['key and model, not tested', { provider: 'groq', keys: { groq: 'k' }, models: { groq: 'm' } }, false, HINT_TEST],
    ['tested', { provider: 'groq', keys: { groq: 'k' }, models: { groq: 'm' }, validated: { groq: true } }, true, null],
    ['another provider tested only', { provider: 'gemini', keys: { gemini: 'k' }, models: { gemini: 'm' }, validated: { groq: true } }, false, HINT_TEST],
    ['on: can always be switched off', { enabled: true, provider: 'groq', keys: { groq: 'edited' }, models: { groq: 'm' } }, true, null],
  ])('%s', (_n, state, usable, hint) => {
    const view = ownKeyView({ ...base, ...state });
    expect([view.switchUsable, view.hint]).toEqual([usable, hint]);
  });
});

describe('the key test failure', () => {
  it.each([
    ['a provider quoting the key', 'Key validation failed: Groq API Error (401 Unauthorized): Invalid API Key gsk_short1', 'gsk_short1', 'Key validation failed: Groq API Error (401 Unauthorized): Invalid API Key [redacted]'],
    ['a key with blanks around it', 'Key validation failed: OpenAI API Error (401 Unauthorized): bad key sk-a', ' sk-a\n', 'Key validation failed: OpenAI API Error (401 Unauthorized): bad key [redacted]'],
    ['a long token not equal to the key', 'Key validation failed: x ' + 'A'.repeat(45), 'other', 'Key validation failed: x [token]'],
    ['an address', 'Key validation failed: Groq Network Error: error sending request https://api.groq.com/x', 'gsk_abc', 'Key validation failed: Groq Network Error: error sending request [url]'],
  ])('%s', (_n, reason, key, shown) => {
    expect(keyTestFailureText(reason, key)).toBe(shown);
  });
});

it.each([
  [null, true, false],
  [true, false, true],
  [true, true, false],
])('restart banner with baseline %s and value %s: %s', (baseline, value, shown) => {
  expect(restartBannerShown(baseline, value)).toBe(shown);
});

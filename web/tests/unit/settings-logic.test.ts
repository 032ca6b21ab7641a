import { describe, expect, it } from 'vitest';
import {
  HINT_SETUP,
  HINT_TEST,
  accelerationSwitchShown,
  captureModes,
  heldAfter,
  startupLine,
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

describe('the modifiers held after a modifier key', () => {
  const none = { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };
  it.each([
    // X11 gives a key's own press without its flag and its release with it.
    ['Ctrl pressed, its flag not yet set', { ...none, key: 'Control', type: 'keydown' }, ['Ctrl']],
    ['Alt pressed with Ctrl held', { ...none, ctrlKey: true, key: 'Alt', type: 'keydown' }, ['Ctrl', 'Alt']],
    ['Alt let go, its flag still set', { ...none, ctrlKey: true, altKey: true, key: 'Alt', type: 'keyup' }, ['Ctrl']],
    ['the last modifier let go, its flag still set', { ...none, ctrlKey: true, key: 'Control', type: 'keyup' }, []],
    ['a release that already dropped the flag', { ...none, key: 'Control', type: 'keyup' }, []],
    ['Win let go with Shift held', { ...none, shiftKey: true, metaKey: true, key: 'Meta', type: 'keyup' }, ['Shift']],
    ['a letter changes nothing', { ...none, ctrlKey: true, key: 'x', type: 'keyup' }, ['Ctrl']],
  ])('%s', (_n, e, held) => expect(heldAfter(e)).toEqual(held));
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
    ['the key masked', 'Key validation failed: Mistral API Error (401 Unauthorized): key a1B2c3D4e5F6g7H8i9J0k1L2****', 'a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6', 'Key validation failed: Mistral API Error (401 Unauthorized): key [redacted]****'],
    ['the key upper-cased', 'Key validation failed: Mistral API Error (401 Unauthorized): key A1B2C3D4E5F6G7H8I9J0K1L2M3N4O5P6', 'a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6', 'Key validation failed: Mistral API Error (401 Unauthorized): key [redacted]'],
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

describe('words and controls of the platform the page runs on', () => {
  const WEBKITGTK = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
  const WEBVIEW2 = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0';
  const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15';
  it.each([
    ['WebKitGTK on X11', WEBKITGTK, true, 'Start Mirel minimized in your tray when you log in.', 'Captures the whole screen, excluding the panels.'],
    ['WebView2 on Windows', WEBVIEW2, true, 'Start Mirel minimized in your tray when Windows begins.', 'Captures the whole screen, excluding the Windows taskbar.'],
    ['a platform that does not honour the switch', MAC, false, 'Start Mirel minimized in your tray when you log in.', 'Captures the whole screen, excluding the panels.'],
  ])('%s', (_n, ua, switchShown, startup, workArea) => {
    expect(accelerationSwitchShown(ua)).toBe(switchShown);
    expect(startupLine(ua)).toBe(startup);
    expect(captureModes(ua).map((m) => m.line)).toEqual(['Captures only the foreground window.', workArea]);
  });
});

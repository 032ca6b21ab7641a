import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

// The translator's behaviour over time: several requests, their order, Cancel and the keys.
let core: FakeCore;
let host: HTMLDivElement;
let app: typeof import('../../src/store/app-store');

async function mount(settings: Record<string, unknown> = {}) {
  vi.resetModules();
  core = installFakeCore({ label: 'main' });
  app = await import('../../src/store/app-store');
  const s = app.store;
  s.targetLang.value = 'French';
  s.byokEnabled.value = true;
  s.byokProvider.value = 'groq';
  s.byokKeys.value = { groq: 'gsk' };
  s.byokModels.value = { groq: 'm' };
  s.byokFeatures.value = { translation: true, insight: true, suggest: true, lookup: true };
  Object.assign(core.settings, settings);
  const { default: GhostView } = await import('../../src/views/main');
  host = document.createElement('div');
  document.body.appendChild(host);
  act(() => render(<GhostView />, host));
  await settle(core);
}

afterEach(() => {
  render(null, host);
  host.remove();
});

const shown = () => host.querySelector('[data-translation]')?.textContent ?? null;
const toasts = () => app.store.toasts.value.map((t) => t.message);
const reply = (translation: string, extra: Record<string, unknown> = {}) => JSON.stringify({ translation, ...extra });

async function typeAndEnter(text: string) {
  const box = host.querySelector('textarea')!;
  await act(async () => {
    box.value = text;
    box.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => {
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
}

const key = (k: string) =>
  act(async () => {
    host.querySelector('[data-view="main"]')!.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  });

beforeEach(() => mount());

describe('requests and their order', () => {
  it('a second summon while the first runs shows only the second, whatever order the replies come in', async () => {
    core.scriptAi('translate_text', { hold: 'first', reply: reply('Un') }, { hold: 'second', reply: reply('Deux') });
    core.emit('ghost-shown', 'one');
    await settle(core);
    core.emit('ghost-shown', 'two');
    await settle(core);
    core.release('second');
    await settle(core);
    core.release('first');
    await settle(core);
    expect(shown()).toBe('Deux');
    expect(core.history.map((e) => (e as { translated_text: string }).translated_text)).toEqual(['Deux']);
  });

  it('Cancel of a new text shows no translation, and the late reply is dropped', async () => {
    core.scriptAi('translate_text', reply('Bonjour', { detected_source_lang: 'English' }), { hold: 'late', reply: reply('Salut') });
    await typeAndEnter('Hello');
    await settle(core);
    expect(shown()).toBe('Bonjour');
    await typeAndEnter('Hi');
    await settle(core);
    expect(host.textContent).toContain('Mirel Translating...');
    (host.querySelector('[aria-label="Cancel translation"]') as HTMLButtonElement).click();
    await settle(core);
    // "Bonjour" is the translation of "Hello", not of the "Hi" in the input.
    expect(shown()).toBe(null);
    expect(host.querySelector('[data-detected]')).toBe(null);
    core.release('late');
    await settle(core);
    expect(shown()).toBe(null);
    expect(toasts()).toContain('Translation cancelled.');
  });

  it('Cancel of a refined translation brings back the output of the same text with its detected language', async () => {
    core.scriptAi('translate_text', reply('Bonjour', { detected_source_lang: 'English' }), { hold: 'late', reply: reply('Salut') });
    await typeAndEnter('Hello');
    await settle(core);
    await typeAndEnter(' hello ');
    await settle(core);
    expect(host.textContent).toContain('Cached');
    await act(async () => (host.querySelector('[data-main-button]') as HTMLButtonElement).click());
    await settle(core);
    expect(host.textContent).toContain('Mirel Translating...');
    (host.querySelector('[aria-label="Cancel translation"]') as HTMLButtonElement).click();
    await settle(core);
    expect(shown()).toBe('Bonjour');
    expect(host.textContent).toContain('Cached');
    core.release('late');
    await settle(core);
    expect(shown()).toBe('Bonjour');
  });

  it('detected language equal to the target: the target moves to a recent language and the second translation is stored', async () => {
    core.scriptAi('translate_text', reply('Bonjour', { detected_source_lang: 'French' }), reply('Hello there'));
    await typeAndEnter('Bonjour');
    await settle(core);
    expect(toasts()).toContain('Input is French — switched to French → English.');
    expect(app.store.targetLang.value).toBe('English');
    expect(app.store.sourceLang.value).toBe('Auto');
    const sent = core.callsOf('translate_text').map((c) => c.args.targetLang);
    expect(sent).toEqual(['French', 'English']);
    expect(shown()).toBe('Hello there');
    expect(core.history.map((e) => (e as { target_lang: string }).target_lang)).toEqual(['English']);
  });

  it('a translation equal to the input is asked once more with the hint; still equal, it is taken with a warning', async () => {
    core.scriptAi('translate_text', reply('Hello'), reply(' hello '));
    await typeAndEnter('Hello');
    await settle(core);
    const retry = core.callsOf('translate_text')[1].args;
    expect(String(retry.customPrompt)).toMatch(/^IMPORTANT: your previous translation attempt returned the input text unchanged/);
    expect(shown()?.trim()).toBe('hello');
    expect(toasts()).toContain('Translation looks identical to the input — check the source language.');
  });

  it('a summon with a blank payload translates nothing', async () => {
    core.emit('ghost-shown', '   ');
    await settle(core);
    expect(core.callsOf('translate_text')).toEqual([]);
  });
});

describe('languages', () => {
  it('choosing the source language as target switches the target with a toast', async () => {
    await mount();
    app.store.sourceLang.value = 'French';
    // The chip's choice goes through the same path the flyout answer takes.
    core.scriptAi('translate_text', reply('x'));
    const picker = host.querySelector('[data-picker="target"]') as HTMLButtonElement;
    picker.click();
    await settle(core);
    const reqId = (core.callsOf('show_flyout')[0].args.payload as { reqId: string }).reqId;
    core.emit('flyout-select', { reqId, value: 'French' });
    await settle(core);
    expect(toasts()).toContain("Can't translate French to itself — switched target to English instead.");
    expect(app.store.targetLang.value).toBe('English');
  });
});

describe('keys and the pane', () => {
  it('Escape closes the pane first, then hides the window', async () => {
    core.scriptAi('translate_text', reply('Bonjour'));
    core.scriptAi('explain_text', JSON.stringify({ explanation: 'E' }));
    await typeAndEnter('Hello');
    await settle(core);
    const explain = [...host.querySelectorAll('button')].find((b) => b.textContent?.includes('Explain'))!;
    explain.click();
    await settle(core);
    expect(host.querySelector('[data-pane]')).not.toBeNull();
    await key('Escape');
    expect(host.querySelector('[data-pane]')).toBeNull();
    expect(core.callsOf('hide_window')).toEqual([]);
    await key('Escape');
    await settle(core);
    expect(core.callsOf('hide_window')).toHaveLength(1);
  });

  it('Escape with a pinned word popup closes the popup, then hides the window', async () => {
    core.scriptAi('translate_text', reply('Le chat dort', { keywords: [{ word: 'chat', definition: 'cat' }] }));
    await typeAndEnter('The cat sleeps');
    await settle(core);
    const word = host.querySelector('[data-word-popup="chat"]') as HTMLElement;
    await act(async () => word.click());
    expect(document.querySelector('[role="tooltip"]')?.textContent).toContain('· pinned');
    await key('Escape');
    expect(document.querySelector('[role="tooltip"]')).toBeNull();
    await settle(core);
    expect(core.callsOf('hide_window')).toEqual([]);
    await key('Escape');
    await settle(core);
    expect(core.callsOf('hide_window')).toHaveLength(1);
  });

  it('an explanation that fails twice shows the error and closes the pane; Backspace on empty input clears it', async () => {
    core.scriptAi('translate_text', reply('Bonjour'));
    core.scriptAi('explain_text', 'nope', '{}');
    await typeAndEnter('Hello');
    await settle(core);
    [...host.querySelectorAll('button')].find((b) => b.textContent?.includes('Explain'))!.click();
    await settle(core);
    expect(host.querySelector('[data-error-text]')?.textContent).toBe('Translation failed: the AI returned a malformed insight. Please try again.');
    expect(host.querySelector('[data-pane]')).toBeNull();
    const box = host.querySelector('textarea')!;
    await act(async () => {
      box.value = '';
      box.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await key('Backspace');
    expect(host.querySelector('[data-error-panel]')).toBeNull();
    expect(shown()).toBeNull();
  });

  it('a look-up that returns after a new translation started changes nothing', async () => {
    core.scriptAi('translate_text', reply('Le chat'), { hold: 'next', reply: reply('Le chat noir') });
    core.scriptAi('lookup_word', { hold: 'lookup', reply: JSON.stringify({ groups: [{ phrase: 'chat', meaning: 'cat' }] }) });
    await typeAndEnter('The cat');
    await settle(core);
    // Start the look-up the way the menu's Insight does: select a word, right click, answer "insight".
    const text = host.querySelector('[data-translation]')!;
    const range = document.createRange();
    range.selectNodeContents(text);
    getSelection()!.removeAllRanges();
    getSelection()!.addRange(range);
    await act(async () => {
      text.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    });
    await settle(core);
    const reqId = (core.callsOf('show_flyout')[0].args.payload as { reqId: string; items: Array<{ action: string }> }).reqId;
    core.emit('flyout-select', { reqId, value: 'insight' });
    await settle(core);
    expect(core.callsOf('lookup_word')).toHaveLength(1);
    await typeAndEnter('The dog');
    await settle(core);
    // The new translation holds the phrase too, so a look-up applied late would highlight it.
    core.release('next');
    await settle(core);
    expect(shown()).toBe('Le chat noir');
    core.release('lookup');
    await settle(core);
    expect(host.querySelector('[data-word-popup]')).toBeNull();
    expect(toasts()).not.toContain('No insight found.');
  });
});

describe('the Auto button', () => {
  const cases: Array<[string, string, string | null, string, string]> = [
    ['a set source goes back to Auto', 'German', 'German', 'French', 'Auto'],
    ['Auto goes to the last source', 'Auto', 'German', 'French', 'German'],
    ['Auto with a last source equal to the target picks another', 'Auto', 'French', 'French', 'English'],
    ['Auto without a last source stays', 'Auto', null, 'French', 'Auto'],
  ];
  it.each(cases)('%s', async (_n, source, last, target, expected) => {
    app.store.sourceLang.value = source;
    app.store.lastSourceLang.value = last;
    app.store.targetLang.value = target;
    await settle(core);
    // The source chip may read "Auto" too; the button is the one with the auto-detect title.
    const auto = [...host.querySelectorAll('button')].find((b) => b.textContent === 'Auto' && /Auto-detect/.test(b.title))!;
    auto.click();
    await settle(core);
    expect(app.store.sourceLang.value).toBe(expected);
    expect(app.store.targetLang.value).toBe(target);
  });
});

it('Cancel of a summoned new text leaves no earlier translation under it', async () => {
  core.scriptAi('translate_text', reply('Bonjour', { detected_source_lang: 'English' }), { hold: 'late', reply: reply('Salut') });
  await typeAndEnter('Hello');
  await settle(core);
  await typeAndEnter('hello');
  await settle(core);
  expect(host.textContent).toContain('Cached');
  // The summon's listener was registered at start; it must still see the output shown now.
  core.emit('ghost-shown', 'Hi there');
  await settle(core);
  (host.querySelector('[aria-label="Cancel translation"]') as HTMLButtonElement).click();
  await settle(core);
  expect((host.querySelector('textarea') as HTMLTextAreaElement).value).toBe('Hi there');
  expect(shown()).toBe(null);
  expect(host.textContent).not.toContain('Cached');
});

describe('replies with more keywords than are drawn', () => {
  it('keeps and stores only the keywords the translation is drawn with', async () => {
    const { MAX_TERMS } = await import('../../src/lib/render/term-matcher');
    const key = (i: number) => `k${String(i).padStart(5, '0')}`;
    const keywords = Array.from({ length: 50_000 }, (_, i) => ({ word: key(i), definition: `d${i}` }));
    core.scriptAi('translate_text', reply(`${key(0)} ${key(1)} ${key(MAX_TERMS)}`, { keywords }));
    await typeAndEnter('Many keywords');
    await settle(core);
    expect([...host.querySelectorAll('[data-translation] [data-word-popup]')].map((w) => w.textContent)).toEqual([key(0), key(1)]);
    // The entry holds the words that make the highlights, not the reply's 50,000: sending those
    // to the core held the window for a second, and the core refused the entry as too large.
    const stored = core.history[0] as { translated_text: string; keywords: unknown[] };
    expect(stored.translated_text).toBe(`${key(0)} ${key(1)} ${key(MAX_TERMS)}`);
    expect(stored.keywords).toEqual(keywords.slice(0, MAX_TERMS));
  });
});

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cutUnits } from '../../src/lib/ai';
import { parseLookupGroups } from '../../src/services/insight';
import { excessPreview } from '../../src/views/main/logic';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

// What a new user runs into first: blank input, pasting, the connection dot, text at the limit.
let core: FakeCore;
let host: HTMLDivElement;
let app: typeof import('../../src/store/app-store');
const face = '\u{1F600}';

const box = () => host.querySelector('textarea')!;
const toasts = () => app.store.toasts.value.map((t) => t.message);

async function type(text: string) {
  await act(async () => {
    box().value = text;
    box().dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const press = (key: string) =>
  act(async () => {
    box().dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  });

/** A right click on the input box, answered in the flyout with the given action. */
async function menuOnInput(action: string) {
  await act(async () => {
    box().dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  });
  await settle(core);
  const reqId = (core.callsOf('show_flyout').at(-1)!.args.payload as { reqId: string }).reqId;
  core.emit('flyout-select', { reqId, value: action });
  await settle(core);
}

describe('in the translator view', () => {
  // Mounted before each test: the first mount compiles the whole view, which takes a while.
  beforeEach(async () => {
    vi.resetModules();
    core = installFakeCore({ label: 'main' });
    app = await import('../../src/store/app-store');
    const s = app.store;
    s.targetLang.value = 'French';
    s.byokEnabled.value = true;
    s.byokProvider.value = 'groq';
    s.byokKeys.value = { groq: 'gsk' };
    s.byokModels.value = { groq: 'm' };
    const { default: GhostView } = await import('../../src/views/main');
    host = document.createElement('div');
    document.body.appendChild(host);
    act(() => render(<GhostView />, host));
    await settle(core);
  });

  afterEach(() => {
    render(null, host);
    host.remove();
  });

  describe('blank input', () => {
    const cases: Array<[string, string, 'enter' | 'retry']> = [
      ['Enter on blanks', '   ', 'enter'],
      ['Enter on line breaks and tabs', '\n\t \n', 'enter'],
      ['Enter on nothing', '', 'enter'],
      ['Retry on blanks', '  ', 'retry'],
    ];
    it.each(cases)('%s sends nothing and stores nothing, as the disabled button', async (_n, text, how) => {
      await type(text);
      if (how === 'enter') await press('Enter');
      else {
        // A failed recognition leaves the error panel, whose Retry translates the input again.
        core.emit('ocr-result', { full_text: 'OCR Error: no engine', segments: [], scale_factor: 1, failed: true });
        await settle(core);
        (host.querySelector('[data-error-panel] button') as HTMLButtonElement).click();
      }
      await settle(core);
      expect(core.callsOf('translate_text')).toEqual([]);
      expect(core.history).toEqual([]);
      expect((host.querySelector('[data-main-button]') as HTMLButtonElement).disabled).toBe(true);
      expect(host.textContent).not.toContain('Mirel Translating...');
    });
  });

  describe('a recognition result is told from a failure by its flag, not its words', () => {
    const cases: Array<[string, Record<string, unknown>, string | null]> = [
      // name, payload, the text translated (null: shown as the error)
      ['a failure in other words', { full_text: 'Recognition could not start', failed: true }, null],
      ['a failure as the core words it', { full_text: 'OCR Error: no engine', failed: true }, null],
      ['recognised text that begins like a failure', { full_text: 'OCR Error codes are listed below' }, 'OCR Error codes are listed below'],
    ];
    it.each(cases)('%s', async (_n, payload, translated) => {
      core.emit('ocr-result', { segments: [], scale_factor: 1, ...payload });
      await settle(core);
      expect(core.callsOf('translate_text').map((c) => c.args.text)).toEqual(translated === null ? [] : [translated]);
      if (translated === null) expect(host.querySelector('[data-error-text]')?.textContent).toBe(payload.full_text);
    });
  });

  describe('Paste from the menu reads the clipboard through the core', () => {
    const cases: Array<[string, string | null, string, string, string[]]> = [
      ['text is appended to the end', 'world', 'hello ', 'hello world', []],
      ['an empty clipboard changes nothing', '', 'hello', 'hello', []],
      ['a clipboard without text says so', null, 'hello', 'hello', ['Failed to read clipboard: clipboard: the clipboard holds no text']],
    ];
    it.each(cases)('%s', async (_n, clipboard, before, after, shown) => {
      core.clipboard = clipboard;
      // The page's own clipboard reading is not there in the web view.
      const readText = vi.fn(() => Promise.reject(new Error('not allowed')));
      Object.defineProperty(navigator, 'clipboard', { value: { readText, writeText: async () => undefined }, configurable: true });
      await type(before);
      await menuOnInput('paste');
      expect(box().value).toBe(after);
      expect(core.callsOf('grab_selection')).toHaveLength(1);
      expect(readText).not.toHaveBeenCalled();
      expect(toasts()).toEqual(shown);
    });
  });

  describe('the connection dot', () => {
    it('follows the page going off line and back', async () => {
      const dot = () => host.querySelector('[title^="Internet"]')!;
      const steps: Array<[string, string, string]> = [
        ['offline', 'Internet Offline - AI Unavailable', 'bg-rose-500'],
        ['online', 'Internet Connected', 'bg-emerald-500'],
        ['offline', 'Internet Offline - AI Unavailable', 'bg-rose-500'],
      ];
      expect(dot().getAttribute('title')).toBe('Internet Connected');
      for (const [event, title, colour] of steps) {
        await act(async () => {
          window.dispatchEvent(new Event(event));
        });
        expect(dot().getAttribute('title')).toBe(title);
        expect(dot().getAttribute('class')).toContain(colour);
      }
    });
  });

  it('the struck-through excess under the input shows no half pair', async () => {
    await type('a'.repeat(49_999) + face + 'b');
    expect(host.querySelector('[data-excess] s')!.textContent).toBe(`${face}b`);
  });
});

describe('text cuts keep surrogate pairs whole', () => {
  const cuts: Array<[string, string, number, string]> = [
    ['short text stays', 'abc', 5, 'abc'],
    ['plain cut', 'abcdef', 3, 'abc'],
    ['a pair across the cut is left out', `ab${face}`, 3, 'ab'],
    ['a pair before the cut stays', `a${face}b`, 3, `a${face}`],
    ['a pair ending at the cut stays', `ab${face}c`, 4, `ab${face}`],
  ];
  it.each(cuts)('%s', (_n, text, max, expected) => {
    expect(cutUnits(text, max)).toBe(expected);
  });

  const excess: Array<[string, string, { shown: string; more: boolean } | null]> = [
    ['within the limit', 'a'.repeat(50_000), null],
    ['a pair across the limit shows whole in the excess', 'a'.repeat(49_999) + face + 'b', { shown: `${face}b`, more: false }],
    ['a pair across the preview end is left for "..."', 'a'.repeat(50_000) + 'x'.repeat(199) + face, { shown: 'x'.repeat(199), more: true }],
  ];
  it.each(excess)('excess preview: %s', (_n, text, expected) => {
    expect(excessPreview(text)).toEqual(expected);
  });

  it('a look-up meaning cut at 55 keeps a pair whole', () => {
    const reply = JSON.stringify({ groups: [{ phrase: 'chat', meaning: 'm'.repeat(54) + face }] });
    expect(parseLookupGroups(reply, 'chat')[0].data.meaning).toBe('m'.repeat(54));
  });
});

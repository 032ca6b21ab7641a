import { describe, expect, it } from 'vitest';
import { SHOWN_BUDGET } from '../../src/lib/render/shown-text';
import { browser, openWindow, server, useChromium } from './harness';

// Model replies built to make the Markdown drawing recurse or crawl: the main window and the
// History view draw them (flattened, or partly as plain text) and go on working.
useChromium();

const OWN_KEY = {
  settings: { byok_enabled: true, byok_provider: 'groq', byok_models: '{"groq":"llama-3"}', byok_features: '{"insight":true,"suggest":true}' },
  secrets: { byok_api_key_groq: 'gsk-test-key' },
};

const HOSTILE: Array<[string, string]> = [
  ['a quote of lists 500 deep', '> - '.repeat(500) + 'x'],
  ['a list indented 2,000 deep', Array.from({ length: 2000 }, (_, i) => '  '.repeat(i) + `- item${i}`).join('\n')],
  ["'**a' 100,000 times", '**a'.repeat(100_000)],
  ["'a_' 50,000 times", 'a_'.repeat(50_000)],
  ['a table 2,000 columns wide', ['|' + 'a|'.repeat(2000), '|' + '-|'.repeat(2000), '|' + 'b|'.repeat(2000)].join('\n')],
];

// The reply's last characters, which must be on screen however it was drawn, or the line saying
// how much of it is left out.
const tail = (text: string) => (text.length > SHOWN_BUDGET ? 'more characters not shown' : text.slice(-40).trim());

// Well under the seconds each of these froze the page for before its bound.
const DRAWN_WITHIN = 5000;

// Scrolls the box down as a reader does until it shows its end with every text in it drawn whole.
async function readToEnd(page: import('playwright-core').Page, box: string) {
  await page.waitForFunction(
    (sel) => {
      const el = document.querySelector(sel)!.closest('.overflow-y-auto') ?? document.querySelector(sel)!;
      el.scrollTop += 2000;
      return el.scrollTop + el.clientHeight >= el.scrollHeight - 2 && !document.querySelector('[data-drawn="part"]');
    },
    box,
    { polling: 50, timeout: 60_000 },
  );
}

describe('hostile model replies in Chromium', () => {
  it('the main window draws each explanation and keeps translating', async () => {
    const page = await openWindow(browser, server, { label: 'main', ...OWN_KEY });
    await page.locator('[data-view="main"]').waitFor();
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('get_target_lang').length === 1);
    for (const [i, [name, explanation]] of HOSTILE.entries()) {
      await page.evaluate(
        ([t, e]) => {
          window.__FAKE_CORE__!.scriptAi('translate_text', JSON.stringify({ translation: t }));
          window.__FAKE_CORE__!.scriptAi('explain_text', JSON.stringify({ explanation: e, keywords: [] }));
        },
        [`Traduction ${i}`, explanation] as const,
      );
      await page.locator('textarea').fill(`Text ${i}`);
      await page.locator('textarea').press('Enter');
      await page.locator('[data-translation]').filter({ hasText: `Traduction ${i}` }).waitFor();
      await page.getByRole('button', { name: 'Explain' }).click();
      await page.locator('[data-pane]').filter({ hasText: tail(explanation) }).waitFor({ timeout: DRAWN_WITHIN });
      expect(await page.locator('[data-fatal-panel]').count(), name).toBe(0);
      await page.getByRole('button', { name: 'Explain' }).click();
      await page.locator('[data-pane]').waitFor({ state: 'detached' });
    }
    await page.context().close();
  });

  it('the History view draws each stored explanation and stays usable', async () => {
    const history = HOSTILE.map(([, explanation], i) => ({
      id: `h${i}`,
      source_text: `Text ${i}`,
      translated_text: `Traduction ${i}`,
      target_lang: 'French',
      tone: 'natural',
      keywords: [],
      created_at: `2026-01-01T10:0${i}:00.000Z`,
      explanation,
    }));
    const page = await openWindow(browser, server, { label: 'history', viewport: { width: 450, height: 600 }, history, ...OWN_KEY });
    await page.locator('[data-view="history"]').waitFor();
    await page.waitForFunction(() => window.__FAKE_CORE__!.pending === 0);
    for (const [i, [name, explanation]] of HOSTILE.entries()) {
      await page.locator(`[data-entry="h${i}"]`).hover();
      await page.locator(`[data-entry="h${i}"] [data-field="explanation"]`).click();
      await page.locator('[data-drawer="explanation"]').filter({ hasText: tail(explanation) }).waitFor({ timeout: DRAWN_WITHIN });
      expect(await page.locator('[data-fatal-panel]').count(), name).toBe(0);
      await page.keyboard.press('Escape');
      await page.locator('[data-drawer]').waitFor({ state: 'detached' });
    }
    expect(await page.locator('[data-entry]').count()).toBe(HOSTILE.length);
    await page.getByRole('textbox', { name: 'Search' }).fill('Text 3');
    expect(await page.locator('[data-entry]').count()).toBe(1);
    await page.context().close();
  });

  // Translations with as many keywords as the replies that froze the page for seconds to a minute:
  // drawn with the keywords up to the bound highlighted, and the window goes on translating.
  it('the main window draws translations with tens of thousands of keywords', async () => {
    const page = await openWindow(browser, server, { label: 'main', ...OWN_KEY });
    await page.locator('[data-view="main"]').waitFor();
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('get_target_lang').length === 1);
    const sizes: Array<[number, number]> = [
      [4_000, 10_000],
      [20_000, 30_000],
      [64_000, 50_000],
    ];
    for (const [i, [chars, count]] of sizes.entries()) {
      await page.evaluate(
        ([n, c, k]) => {
          const key = (j: number) => `k${String(j).padStart(5, '0')}`;
          const keywords = Array.from({ length: k }, (_, j) => ({ word: key(j), definition: 'd' }));
          const words = Array.from({ length: Math.ceil(c / 7) }, (_, j) => key(j % k));
          const translation = `T${n} ` + words.join(' ').slice(0, c);
          window.__FAKE_CORE__!.scriptAi('translate_text', JSON.stringify({ translation, keywords }));
        },
        [i, chars, count] as const,
      );
      await page.locator('textarea').fill(`Text ${i}`);
      await page.locator('textarea').press('Enter');
      await page.locator('[data-translation]').filter({ hasText: `T${i} ` }).waitFor({ timeout: DRAWN_WITHIN });
      // Drawn as far as it is read: the whole text once the reader has scrolled to its end.
      await readToEnd(page, '[data-translation]');
      const drawn = await page.evaluate(() => document.querySelector('[data-translation]')!.textContent);
      const key = (j: number) => `k${String(j).padStart(5, '0')}`;
      const whole = `T${i} ` + Array.from({ length: Math.ceil(chars / 7) }, (_, j) => key(j % count)).join(' ').slice(0, chars);
      const left = whole.length - SHOWN_BUDGET;
      expect(drawn).toBe(left > 0 ? `${whole.slice(0, SHOWN_BUDGET)}… ${left} more characters not shown` : whole);
      // The text's first 500 words are the first 500 keywords: the most terms, and highlights, drawn.
      expect(await page.locator('[data-translation] [data-word-popup]').count()).toBe(500);
      expect(await page.locator('[data-fatal-panel]').count()).toBe(0);
    }
    await page.context().close();
  });

  // Five entries of 60,000 characters and 5,000 keywords each, the most the core keeps: listed at
  // once, and each drawn whole, with its highlights, as the list is scrolled through.
  it('the History view lists long entries at once and draws them whole as they are read', async () => {
    const key = (j: number) => `k${String(j).padStart(5, '0')}`;
    const texts = Array.from({ length: 5 }, (_, e) => {
      const words: string[] = [];
      for (let j = 0, length = 0; length < 60_000; j++) {
        words.push(key(j % 5_000) + (j % 85 === 84 ? '\n\n' : ' '));
        length += 7;
      }
      return `E${e} ` + words.join('').slice(0, 60_000);
    });
    const history = texts.map((translated_text, i) => ({
      id: `h${i}`,
      source_text: `Text ${i}`,
      translated_text,
      target_lang: 'French',
      tone: 'natural',
      keywords: Array.from({ length: 5_000 }, (_, j) => ({ word: key(j), definition: `d${j}` })),
      created_at: `2026-01-01T10:0${i}:00.000Z`,
    }));
    const page = await openWindow(browser, server, { label: 'history', viewport: { width: 450, height: 600 }, history, ...OWN_KEY });
    await page.locator('[data-entry="h4"]').waitFor({ timeout: DRAWN_WITHIN });
    expect(await page.locator('[data-entry]').count()).toBe(5);
    await readToEnd(page, '[data-history-list]');
    const cards = await page.evaluate(() =>
      [...document.querySelectorAll('[data-entry]')].map((card) => {
        const text = card.querySelector('.text-sm')!;
        return { text: text.textContent, popups: [...text.querySelectorAll('[data-word-popup]')].map((w) => w.textContent) };
      }),
    );
    for (const [i, card] of cards.entries()) {
      expect(card.text).toBe(texts[i].replace(/\n/g, ''));
      const words = texts[i].match(/k\d{5}/g)!;
      expect(card.popups).toEqual(words.filter((w) => Number(w.slice(1)) < 500).slice(0, 500));
    }
    await page.context().close();
  });
});


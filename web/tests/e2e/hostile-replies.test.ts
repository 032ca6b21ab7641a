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
      // The text's first 500 words are the first 500 keywords: the most terms, and highlights, drawn.
      expect(await page.locator('[data-translation] [data-word-popup]').count()).toBe(500);
      expect(await page.locator('[data-fatal-panel]').count()).toBe(0);
    }
    await page.context().close();
  });
});


import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { browser, calls, linkWindows, openWindow, screenshot, violations, server, useChromium } from './harness';

useChromium();

// The build carries no backend key, so the translator runs on an own key, as a user with one would.
const OWN_KEY = {
  settings: { byok_enabled: true, byok_provider: 'groq', byok_models: '{"groq":"llama-3"}', byok_features: '{"insight":true,"suggest":true,"lookup":true}' },
  secrets: { byok_api_key_groq: 'gsk-test-key' },
};

const REPLY = JSON.stringify({
  translation: 'Le chat dort sur le canapé.',
  detected_source_lang: 'English',
  hazard_level: 'medium',
  hazard_reason: 'Informal register.',
  keywords: [{ word: 'canapé', definition: 'sofa', synonyms: ['divan'] }],
});

async function openMain(extra: Record<string, unknown> = {}): Promise<Page> {
  const page = await openWindow(browser, server, { label: 'main', ...OWN_KEY, ...extra });
  await page.locator('[data-view="main"]').waitFor();
  await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('get_target_lang').length === 1);
  await page.waitForTimeout(50);
  return page;
}

const script = (page: Page, cmd: string, ...answers: Array<string | { error: string }>) =>
  page.evaluate(([c, a]) => window.__FAKE_CORE__!.scriptAi(c as string, ...(a as Array<string | { error: string }>)), [cmd, answers] as const);

async function typeAndTranslate(page: Page, text: string) {
  await page.locator('textarea').fill(text);
  await page.locator('textarea').press('Enter');
}

describe('the translator in Chromium against the fake core', () => {
  it('translates typed text through the model, highlights keywords, shows the risk banner and stores the entry', async () => {
    const page = await openMain();
    await script(page, 'translate_text', REPLY);
    await typeAndTranslate(page, 'The cat sleeps on the sofa.');
    await page.locator('[data-translation]').filter({ hasText: 'Le chat dort' }).waitFor();
    expect(await page.locator('[data-word-popup="canapé"]').count()).toBe(1);
    expect(await page.locator('[data-hazard="medium"]').textContent()).toContain('Cultural Nuance');
    expect(await page.locator('[data-hazard="medium"] i').textContent()).toBe('Informal register.');
    expect(await page.locator('[data-detected]').textContent()).toBe('· English');
    expect(await page.locator('[data-hazard-dot="medium"]').count()).toBe(1);
    const sent = (await calls(page, 'translate_text'))[0].args;
    expect(sent).toMatchObject({ text: 'The cat sleeps on the sofa.', sourceLang: 'Auto', targetLang: 'French', byokEnabled: true, byokProvider: 'groq', byokApiKey: 'gsk-test-key', byokModel: 'llama-3' });
    await page.locator('[data-word-popup="canapé"]').hover();
    await page.locator('[role="tooltip"]').filter({ hasText: 'sofa' }).waitFor();
    await screenshot(page, 'translator-result');
    const stored = await page.evaluate(() => window.__FAKE_CORE__!.history as Array<Record<string, unknown>>);
    expect(stored).toHaveLength(1);
    expect(stored[0]).toMatchObject({ source_text: 'The cat sleeps on the sofa.', translated_text: 'Le chat dort sur le canapé.', target_lang: 'French', tone: 'natural' });
    // Own keys reach the core as command arguments only, never the page's storage.
    expect(await page.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain('gsk-test-key');

    // The same text again, differing in case and blanks: served from the history.
    await typeAndTranslate(page, '  the cat sleeps on the SOFA. ');
    await page.locator('text=Cached').waitFor();
    expect(await page.locator('[data-main-button]').textContent()).toBe('Refine');
    expect(await calls(page, 'translate_text')).toHaveLength(1);
    // Refine asks the model again and stores a second entry.
    await script(page, 'translate_text', JSON.stringify({ translation: 'Le chat dort sur le sofa.' }));
    await page.locator('[data-main-button]').click();
    await page.locator('[data-translation]').filter({ hasText: 'sur le sofa' }).waitFor();
    expect(await page.evaluate(() => window.__FAKE_CORE__!.history.length)).toBe(2);
    expect(await violations(page)).toEqual([]);
    await page.context().close();
  });

  it('model output is drawn as text, never as markup', async () => {
    const page = await openMain();
    const hostile = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    await script(page, 'translate_text', JSON.stringify({ translation: hostile, keywords: [] }));
    await typeAndTranslate(page, 'x');
    await page.locator('[data-translation]').filter({ hasText: '<img' }).waitFor();
    expect(await page.locator('[data-translation] img, [data-translation] b').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await page.context().close();
  });

  it('a summon and a recognised text translate what they bring; failures show the error panel', async () => {
    const page = await openMain();
    await script(page, 'translate_text', JSON.stringify({ translation: 'Bonjour' }), { error: 'HTTP 429: rate limit exceeded' }, 'not json at all');
    await page.evaluate(() => window.__FAKE_CORE__!.emit('ghost-shown', '  Hello  '));
    await page.locator('[data-translation]').filter({ hasText: 'Bonjour' }).waitFor();
    expect(await page.locator('textarea').inputValue()).toBe('Hello');

    await page.evaluate(() => window.__FAKE_CORE__!.emit('ocr-result', { full_text: 'Text from the screen', segments: [], scale_factor: 1 }));
    await page.locator('[data-error-panel]').waitFor();
    const rateText = await page.locator('[data-error-text]').textContent();
    expect(rateText).not.toContain('429');
    expect(rateText?.length).toBeGreaterThan(0);

    await page.locator('text=Retry').click();
    await page.locator('[data-error-text]').filter({ hasText: 'malformed response' }).waitFor();
    expect(await page.locator('[data-error-text]').textContent()).toBe('Translation failed: the AI returned a malformed response. Please try again.');
    await screenshot(page, 'translator-error');

    await page.evaluate(() => window.__FAKE_CORE__!.emit('ocr-result', { full_text: '', segments: [], scale_factor: 1 }));
    await page.locator('[data-error-text]').filter({ hasText: 'Mirel Vision: No text found.' }).waitFor();
    await page.context().close();
  });

  it('a text over the limit is refused with the limit error; the excess is struck through', async () => {
    const page = await openMain();
    await page.locator('textarea').fill('a'.repeat(50_001));
    expect(await page.locator('[data-counter]').getAttribute('class')).toContain('text-rose-500');
    expect(await page.locator('[data-excess] s').textContent()).toBe('a');
    await page.locator('textarea').press('Enter');
    await page.locator('[data-error-text]').filter({ hasText: 'Character limit exceeded (50000 max).' }).waitFor();
    expect(await calls(page, 'translate_text')).toHaveLength(0);
    await page.context().close();
  });

  it('an explanation the service never answers ends after one 45 s budget, asked once, without blaming the connection', async () => {
    const page = await openMain({ clock: true });
    await script(page, 'translate_text', REPLY);
    await typeAndTranslate(page, 'The cat sleeps on the sofa.');
    await page.locator('[data-translation]').filter({ hasText: 'Le chat' }).waitFor();
    await page.evaluate(() => window.__FAKE_CORE__!.scriptAi('explain_text', { hold: 'never', reply: '{"explanation":"late"}' }, '{"explanation":"second"}'));
    await page.getByRole('button', { name: 'Explain' }).click();
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('explain_text').length === 1);
    await page.clock.fastForward(45_000);
    await page.locator('[data-error-text]').filter({ hasText: 'The service did not answer in time.' }).waitFor();
    expect(await calls(page, 'explain_text')).toHaveLength(1);
    expect(await page.locator('[data-error-text]').textContent()).not.toContain('connection');
    await page.context().close();
  });

  it('Explain opens the pane with the explanation, stores it, and a second press closes it', async () => {
    const page = await openMain();
    await script(page, 'translate_text', REPLY);
    await typeAndTranslate(page, 'The cat sleeps on the sofa.');
    await page.locator('[data-translation]').filter({ hasText: 'Le chat' }).waitFor();
    await script(page, 'explain_text', JSON.stringify({ explanation: '## Register\n\n**canapé** is everyday French.', keywords: [{ word: 'chat', definition: 'cat' }] }));
    await page.getByRole('button', { name: 'Explain' }).click();
    await page.locator('[data-pane] h2, [data-pane] h3').filter({ hasText: 'Register' }).waitFor();
    expect(await page.locator('[data-pane-title]').textContent()).toBe('Mirel Insight');
    // The explanation's keywords now drive the highlights.
    await page.locator('[data-word-popup="chat"]').waitFor();
    await expect.poll(() => page.evaluate(() => (window.__FAKE_CORE__!.history[0] as { explanation?: string }).explanation)).toBe('## Register\n\n**canapé** is everyday French.');
    const sizes = (await calls(page, 'plugin:window|set_size')).map((c) => c.args.width as number);
    expect(Math.max(...sizes)).toBeGreaterThanOrEqual(880);
    await screenshot(page, 'translator-insight');
    await page.getByRole('button', { name: 'Explain' }).click();
    await page.locator('[data-pane]').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Explain' }).click();
    await page.locator('[data-pane]').waitFor();
    expect(await calls(page, 'explain_text')).toHaveLength(1);
    await page.keyboard.press('Escape');
    await page.locator('[data-pane]').waitFor({ state: 'detached' });
    expect(await calls(page, 'hide_window')).toHaveLength(0);
    await page.context().close();
  });
});

describe('the translator with the flyout window', () => {
  async function pair(): Promise<{ main: Page; flyout: Page }> {
    const main = await openMain();
    const flyout = await openWindow(browser, server, { label: 'flyout', viewport: { width: 190, height: 300 } });
    await flyout.locator('[data-view="flyout"]').waitFor();
    await linkWindows([main, flyout]);
    return { main, flyout };
  }

  it('the target chip opens the language list; choosing retranslates to it', async () => {
    const { main, flyout } = await pair();
    await script(main, 'translate_text', JSON.stringify({ translation: 'Bonjour' }), JSON.stringify({ translation: 'Hallo' }));
    await typeAndTranslate(main, 'Hello');
    await main.locator('[data-translation]').filter({ hasText: 'Bonjour' }).waitFor();

    await main.locator('[data-picker="target"]').click();
    await flyout.locator('input[placeholder="Search..."]').waitFor();
    const shown = (await calls(main, 'show_flyout'))[0].args;
    expect(shown).toMatchObject({ width: 190, height: 300, payload: { kind: 'language-list', current: 'French', recent: ['French', 'English', 'Spanish'] } });
    expect(await main.locator('[data-picker="target"]').getAttribute('aria-expanded')).toBe('true');
    await flyout.locator('input').fill('GER');
    expect(await flyout.locator('[data-lang]').allTextContents()).toEqual(['German']);
    await screenshot(flyout, 'flyout-language-list');
    await flyout.locator('[data-lang="German"]').click();

    await main.locator('[data-translation]').filter({ hasText: 'Hallo' }).waitFor();
    expect(await main.locator('[data-picker="target"]').textContent()).toBe('German');
    expect(await main.locator('[data-picker="target"]').getAttribute('aria-expanded')).toBe('false');
    expect((await calls(main, 'save_target_lang'))[0].args).toEqual({ lang: 'German' });
    expect((await calls(main, 'translate_text'))[1].args.targetLang).toBe('German');
    expect(await calls(flyout, 'hide_flyout')).toHaveLength(1);
    await screenshot(main, 'translator-after-language');
    await main.context().close();
    await flyout.context().close();
  });

  it('Escape in the flyout closes the list and changes nothing', async () => {
    const { main, flyout } = await pair();
    await main.locator('[data-picker="source"]').click();
    await flyout.locator('input').waitFor();
    await flyout.keyboard.press('Escape');
    await expect.poll(() => main.locator('[data-picker="source"]').getAttribute('aria-expanded')).toBe('false');
    expect(await calls(main, 'save_source_lang')).toHaveLength(0);
    await main.context().close();
    await flyout.context().close();
  });

  it('right click on a word of the translation offers Insight, which looks the word up', async () => {
    const { main, flyout } = await pair();
    await script(main, 'translate_text', JSON.stringify({ translation: 'Le chat dort.' }));
    await typeAndTranslate(main, 'The cat sleeps.');
    await main.locator('[data-translation]').filter({ hasText: 'Le chat' }).waitFor();
    await script(main, 'lookup_word', JSON.stringify({ groups: [{ phrase: 'chat', meaning: 'a small feline', translation: 'cat', synonyms: ['minou'] }] }));
    // Select the word "chat" in the translation.
    await main.locator('[data-translation]').evaluate((el) => {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const at = n.textContent!.indexOf('chat');
        if (at !== -1) {
          const r = document.createRange();
          r.setStart(n, at);
          r.setEnd(n, at + 4);
          getSelection()!.removeAllRanges();
          getSelection()!.addRange(r);
          return;
        }
      }
    });
    // A right click where the selection is (a press elsewhere would drop the selection first).
    await main.locator('[data-translation]').dispatchEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 60, clientY: 200 });
    await flyout.locator('[data-action]').first().waitFor();
    expect(await flyout.locator('[data-action]').allTextContents()).toEqual(['Copy', 'Insight', 'Settings']);
    expect((await calls(main, 'show_flyout'))[0].args).toMatchObject({ width: 170, height: 107 });
    await screenshot(flyout, 'flyout-context-menu');
    await flyout.locator('[data-action="insight"]').click();
    await main.locator('[data-word-popup="chat"]').waitFor();
    expect((await calls(main, 'lookup_word'))[0].args).toMatchObject({ word: 'chat', context: 'Le chat dort.', targetLang: 'French', userLang: 'English', byokEnabled: true, byokProvider: 'groq' });
    await main.locator('[data-word-popup="chat"]').hover();
    await main.locator('[role="tooltip"]').filter({ hasText: 'a small feline' }).waitFor();
    await screenshot(main, 'translator-lookup');
    await main.context().close();
    await flyout.context().close();
  });
});

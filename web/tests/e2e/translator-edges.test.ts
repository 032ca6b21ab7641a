import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { FakeCoreOptions } from '../fake-core/fake-core';
import { browser, calls, linkWindows, openWindow, screenshot, server, useChromium } from './harness';

// The translator's rough edges in the real page: blank input, pasting, the language list's search
// box, the connection dot and text at the limit.
useChromium();

const OWN_KEY = {
  settings: { byok_enabled: true, byok_provider: 'groq', byok_models: '{"groq":"llama-3"}' },
  secrets: { byok_api_key_groq: 'gsk-test-key' },
};

async function openMain(extra: FakeCoreOptions = {}): Promise<Page> {
  const page = await openWindow(browser, server, { label: 'main', ...OWN_KEY, ...extra });
  await page.locator('[data-view="main"]').waitFor();
  await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('get_target_lang').length === 1);
  return page;
}

async function withFlyout(main: Page): Promise<Page> {
  const flyout = await openWindow(browser, server, { label: 'flyout', viewport: { width: 190, height: 300 } });
  await flyout.locator('[data-view="flyout"]').waitFor();
  await linkWindows([main, flyout]);
  return flyout;
}

const close = async (...pages: Page[]) => {
  for (const p of pages) await p.context().close();
};

describe('the translator in Chromium', () => {
  it('Enter on blank input sends nothing and stores nothing', async () => {
    const page = await openMain();
    await page.locator('textarea').fill('   \n  ');
    expect(await page.locator('[data-main-button]').isDisabled()).toBe(true);
    await page.locator('textarea').press('Enter');
    // A real text afterwards: once its translation shows, anything the blank Enter sent came before it.
    await page.evaluate(() => window.__FAKE_CORE__!.scriptAi('translate_text', JSON.stringify({ translation: 'Bonjour' })));
    await page.locator('textarea').fill('Hello');
    await page.locator('textarea').press('Enter');
    await page.locator('[data-translation]').filter({ hasText: 'Bonjour' }).waitFor();
    expect((await calls(page, 'translate_text')).map((c) => c.args.text)).toEqual(['Hello']);
    expect(await page.evaluate(() => window.__FAKE_CORE__!.history.map((e) => (e as { source_text: string }).source_text))).toEqual(['Hello']);
    await close(page);
  });

  it('Paste in the menu appends the desktop clipboard, read through the core', async () => {
    const main = await openMain({ clipboard: 'from the desktop' });
    const flyout = await withFlyout(main);
    await main.locator('textarea').fill('Hello ');
    await main.locator('textarea').click({ button: 'right' });
    await flyout.locator('[data-action="paste"]').click();
    await expect.poll(() => main.locator('textarea').inputValue()).toBe('Hello from the desktop');
    expect(await calls(main, 'grab_selection')).toHaveLength(1);
    await close(main, flyout);
  });

  it('the language list takes typing at once, opened from the chip or pending when the flyout starts', async () => {
    const main = await openMain();
    const flyout = await withFlyout(main);
    await main.locator('[data-picker="target"]').click();
    await flyout.locator('input[placeholder="Search..."]').waitFor();
    await flyout.keyboard.type('ger');
    await expect.poll(() => flyout.locator('[data-lang]').allTextContents()).toEqual(['German']);
    await close(main, flyout);

    // A flyout window created by that first request loads after the payload was sent.
    const late = await openWindow(browser, server, {
      label: 'flyout',
      viewport: { width: 190, height: 300 },
      flyoutPayload: { kind: 'language-list', current: 'French', recent: [], reqId: 'first' },
    });
    await late.locator('input[placeholder="Search..."]').waitFor();
    await late.keyboard.type('spa');
    await expect.poll(() => late.locator('[data-lang]').allTextContents()).toEqual(['Spanish']);
    await close(late);
  });

  it('Cancel of a new text leaves no earlier translation under it; Cancel of a refine brings its output back', async () => {
    const page = await openMain();
    await page.evaluate(() =>
      window.__FAKE_CORE__!.scriptAi(
        'translate_text',
        JSON.stringify({ translation: 'Bonjour' }),
        { hold: 'new', reply: JSON.stringify({ translation: 'Salut' }) },
        { hold: 'refine', reply: JSON.stringify({ translation: 'Coucou' }) },
      ),
    );
    await page.locator('textarea').fill('Hello');
    await page.locator('textarea').press('Enter');
    await page.locator('[data-translation]').filter({ hasText: 'Bonjour' }).waitFor();
    await page.locator('textarea').fill('Hi');
    await page.locator('textarea').press('Enter');
    await page.locator('[aria-label="Cancel translation"]').click();
    await page.locator('[aria-label="Cancel translation"]').waitFor({ state: 'detached' });
    expect(await page.locator('[data-translation]').count()).toBe(0);
    await page.evaluate(() => window.__FAKE_CORE__!.release('new'));
    await page.waitForTimeout(100);
    expect(await page.locator('[data-translation]').count()).toBe(0);
    // The same text as the output shown: its output comes back.
    await page.locator('textarea').fill('Hello');
    await page.locator('textarea').press('Enter');
    await page.locator('text=Cached').waitFor();
    await page.locator('[data-main-button]').click();
    await page.locator('[aria-label="Cancel translation"]').click();
    await page.locator('[data-translation]').filter({ hasText: 'Bonjour' }).waitFor();
    expect(await page.locator('text=Cached').count()).toBe(1);
    await close(page);
  });

  it('the connection dot follows the network going down and up', async () => {
    const page = await openMain();
    const dot = page.locator('[title^="Internet"]');
    expect(await dot.getAttribute('title')).toBe('Internet Connected');
    await page.context().setOffline(true);
    await expect.poll(() => dot.getAttribute('title')).toBe('Internet Offline - AI Unavailable');
    expect(await dot.getAttribute('class')).toContain('bg-rose-500');
    await screenshot(page, 'translator-offline');
    await page.context().setOffline(false);
    await expect.poll(() => dot.getAttribute('title')).toBe('Internet Connected');
    await close(page);
  });

  it('the excess beyond the limit never shows half a surrogate pair', async () => {
    const page = await openMain();
    await page.locator('textarea').fill('a'.repeat(49_999) + '\u{1F600}b');
    expect(await page.locator('[data-excess] s').textContent()).toBe('\u{1F600}b');
    await close(page);
  });

  it.each([
    ['the window as it opens', { width: 800, height: 600 }],
    ['a narrow window', { width: 460, height: 400 }],
  ])('toasts leave the Translate and Explain buttons free: %s', async (_name, viewport) => {
    const page = await openWindow(browser, server, { label: 'main', ...OWN_KEY, viewport });
    await page.locator('[data-view="main"]').waitFor();
    // Two toasts: the start-up one and a second one stacked below it.
    await page.locator('[data-toast-message]').filter({ hasText: 'Mirel System Active' }).waitFor();
    await page.evaluate(() => window.__FAKE_CORE__!.emit('system-memory-pressure', null));
    await page.locator('[data-toast]').nth(1).waitFor();
    const boxes = await page.evaluate(() => {
      const rect = (el: Element) => el.getBoundingClientRect().toJSON() as DOMRect;
      const explain = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Explain')!;
      return { toasts: [...document.querySelectorAll('[data-toast]')].map(rect), buttons: [rect(explain), rect(document.querySelector('[data-main-button]')!)] };
    });
    const overlap = (a: DOMRect, b: DOMRect) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    for (const t of boxes.toasts) for (const b of boxes.buttons) expect(overlap(t, b), JSON.stringify({ t, b })).toBe(false);
    // And still inside the window.
    for (const t of boxes.toasts) expect(t.top).toBeGreaterThanOrEqual(0);
    await close(page);
  });
});

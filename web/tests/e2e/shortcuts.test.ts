import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { browser, calls, linkWindows, openWindow, screenshot, server, useChromium } from './harness';

useChromium();

const HELD = 'register hot key: the combination is held by another program';
const SNIPE_HELD = { summon: null, snipe: { shortcut: 'Ctrl+Alt+S', error: HELD }, translateScreen: null };

async function open(label: 'main' | 'settings', extra: Record<string, unknown> = {}): Promise<Page> {
  const viewport = label === 'settings' ? { width: 800, height: 820 } : { width: 800, height: 600 };
  const page = await openWindow(browser, server, { label, viewport, ...extra });
  await page.locator(`[data-view="${label}"]`).waitFor();
  await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('get_target_lang').length === 1);
  await page.waitForFunction(() => window.__FAKE_CORE__!.pending === 0);
  return page;
}

const idle = (page: Page) => page.waitForFunction(() => window.__FAKE_CORE__!.pending === 0);
const fakeShortcuts = (page: Page) =>
  page.evaluate(() => ({ stored: window.__FAKE_CORE__!.settings.summon_shortcut, registered: window.__FAKE_CORE__!.registered }));

describe('the global shortcuts', () => {
  it('the recorder refuses a key without Ctrl, Alt or Win and goes on recording', async () => {
    const page = await open('settings');
    const field = page.getByRole('button', { name: 'Summon Ghost shortcut' });
    await field.click();
    await page.getByText('Press combination...').waitFor();
    for (const key of ['z', 'Shift+KeyZ', 'F5']) {
      await page.keyboard.press(key);
      await page.getByRole('alert').filter({ hasText: 'A global shortcut needs Ctrl, Alt or Win besides its key.' }).waitFor();
    }
    await idle(page);
    expect(await calls(page, 'update_shortcuts')).toEqual([]);
    await page.keyboard.press('Control+Alt+KeyK');
    await page.locator('[data-recorder="summon"] kbd').filter({ hasText: 'K' }).waitFor();
    await idle(page);
    expect(await fakeShortcuts(page)).toEqual({ stored: 'Ctrl+Alt+K', registered: ['Ctrl+Alt+K', 'Ctrl+Alt+S', 'Ctrl+Alt+T'] });
    expect(await page.getByRole('alert').count()).toBe(0);
    await page.context().close();
  });

  it('a shortcut the core could not register shows as not working in its row until it works', async () => {
    const page = await open('settings', { shortcutStatus: SNIPE_HELD });
    const row = page.locator('[data-recorder="snipe"] [data-shortcut-refused]');
    await row.waitFor();
    expect(await row.textContent()).toBe(`Not working: ${HELD}`);
    expect(await page.locator('[data-shortcut-refused]').count()).toBe(1);
    await screenshot(page, 'settings-shortcut-refused');

    // Snipe moved to a free combination: the core registers it, and the row reads it afresh.
    await page.evaluate(() => (window.__FAKE_CORE__!.shortcutStatus.snipe = null));
    await page.getByRole('button', { name: 'Screen Snipe shortcut' }).click();
    await page.keyboard.press('Control+Alt+KeyX');
    await page.locator('[data-recorder="snipe"] kbd').filter({ hasText: 'X' }).waitFor();
    await idle(page);
    await page.waitForFunction(() => document.querySelectorAll('[data-shortcut-refused]').length === 0);
    await page.context().close();
  });

  it('the recorder refuses a combination another shortcut has, naming its row, and goes on recording', async () => {
    const page = await open('settings');
    await page.getByRole('button', { name: 'Screen Snipe shortcut' }).click();
    await page.getByText('Press combination...').waitFor();
    await page.keyboard.press('Control+Alt+KeyT');
    await page.getByRole('alert').filter({ hasText: 'Already used by Translate Screen. Choose another combination.' }).waitFor();
    await idle(page);
    expect(await calls(page, 'update_shortcuts')).toEqual([]);
    expect(await calls(page, 'save_snipe_shortcut')).toEqual([]);
    await page.keyboard.press('Control+Alt+KeyX');
    await page.locator('[data-recorder="snipe"] kbd').filter({ hasText: 'X' }).waitFor();
    await idle(page);
    expect(await page.evaluate(() => window.__FAKE_CORE__!.settings.snipe_shortcut)).toBe('Ctrl+Alt+X');
    await page.context().close();
  });

  it('modifiers let go with no key say that the combination seems taken by another program', async () => {
    const page = await open('settings');
    await page.getByRole('button', { name: 'Summon Ghost shortcut' }).click();
    await page.getByText('Press combination...').waitFor();
    // Another program's grab takes the key itself: the page sees only the modifiers come and go.
    await page.keyboard.down('Control');
    await page.keyboard.down('Alt');
    await page.keyboard.up('Alt');
    await page.keyboard.up('Control');
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toBe(
      'No key arrived with Ctrl+Alt. If you pressed one, that combination seems taken by another program: try another.',
    );
    // Still recording: a free combination is taken.
    await page.keyboard.press('Control+Alt+KeyK');
    await page.locator('[data-recorder="summon"] kbd').filter({ hasText: 'K' }).waitFor();
    await page.context().close();
  });

  it('a shortcut held by another program does not stop another from changing', async () => {
    const page = await open('settings', { shortcutStatus: SNIPE_HELD });
    await page.locator('[data-recorder="snipe"] [data-shortcut-refused]').waitFor();
    await page.getByRole('button', { name: 'Translate Screen shortcut' }).click();
    await page.keyboard.press('Control+Alt+KeyQ');
    await page.locator('[data-recorder="translate-screen"] kbd').filter({ hasText: 'Q' }).waitFor();
    await idle(page);
    expect(await page.evaluate(() => window.__FAKE_CORE__!.settings.translate_screen_shortcut)).toBe('Ctrl+Alt+Q');
    expect(await page.locator('[data-toast]').filter({ hasText: 'Shortcut error' }).count()).toBe(0);
    // A change of the held one itself is refused and not stored.
    await page.getByRole('button', { name: 'Screen Snipe shortcut' }).click();
    await page.keyboard.press('Control+Alt+KeyS');
    await page.locator('[data-toast]').filter({ hasText: `Shortcut error: Screen Snipe (Ctrl+Alt+S): ${HELD}` }).waitFor();
    await page.context().close();
  });

  it('main says once that a shortcut does not work', async () => {
    const page = await open('main', { shortcutStatus: SNIPE_HELD });
    const toast = page.locator('[data-toast]').filter({ hasText: `Shortcut not working: Screen Snipe (Ctrl+Alt+S): ${HELD}` });
    await toast.waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await idle(page);
    expect(await toast.count()).toBe(1);
    expect((await calls(page, 'get_shortcut_status')).length).toBe(1);
    await page.context().close();
  });

  it('main shows the summon shortcut changed in settings at once', async () => {
    const main = await open('main');
    const settings = await open('settings');
    await linkWindows([main, settings]);
    const caps = () => main.locator('[data-shortcut] kbd').allTextContents();
    expect(await caps()).toEqual(['CTRL', 'ALT', 'Z']);
    await settings.getByRole('button', { name: 'Summon Ghost shortcut' }).click();
    await settings.keyboard.press('Control+Shift+KeyY');
    await idle(settings);
    await main.waitForFunction(() => document.querySelector('[data-shortcut]')?.textContent?.includes('Y'));
    expect(await caps()).toEqual(['CTRL', 'SHIFT', 'Y']);
    await main.context().close();
    await settings.context().close();
  });
});

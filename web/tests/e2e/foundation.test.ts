import { describe, expect, it } from 'vitest';
import { browser, calls, openWindow, screenshot, violations, server, useChromium } from './harness';

useChromium();

describe('page start in Chromium against the fake core', () => {
  it('paints the static splash before any script runs, then replaces it', async () => {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    const page = await context.newPage();
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    await page.route(/\/assets\/index\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await page.addInitScript({ content: "window.__QARN__ = { label: 'sniper' };" });
    await page.goto(server.url + '/', { waitUntil: 'commit' });
    const splash = page.locator('.mirel-splash');
    await splash.waitFor();
    const look = await splash.evaluate((el) => {
      const s = getComputedStyle(el);
      const core = getComputedStyle(el.querySelector('.mirel-core')!);
      return { bg: s.backgroundColor, z: s.zIndex, pos: s.position, coreAnim: core.animationName, w: el.getBoundingClientRect().width };
    });
    expect(look).toEqual({ bg: 'rgb(2, 6, 23)', z: '9999', pos: 'fixed', coreAnim: 'mirel-pulse-anim', w: 800 });
    await screenshot(page, 'splash');
    release();
    await page.locator('[data-view="sniper"]').waitFor();
    expect(await page.locator('.mirel-splash').count()).toBe(0);
    expect(await page.title()).toBe('Qarn — AI Translation Companion');
    await context.close();
  });

  it('each served page carries a fresh style nonce matching its style element', async () => {
    const page = await openWindow(browser, server, { label: 'flyout' });
    const first = await page.locator('style').first().evaluate((el) => (el as HTMLStyleElement).nonce);
    await page.reload();
    const second = await page.locator('style').first().evaluate((el) => (el as HTMLStyleElement).nonce);
    expect(server.nonces.slice(-2)).toEqual([first, second]);
    expect(first).not.toBe(second);
    await page.context().close();
  });
});

describe('the view chosen by the window label', () => {
  const labels: Array<[string | null, string | null, boolean]> = [
    // label, view shown, store loaded
    ['main', 'main', true],
    ['settings', 'settings', true],
    ['history', 'history', true],
    ['sniper', 'sniper', false],
    ['screen-translate', 'screen-translate', false],
    ['updater', 'updater', false],
    ['flyout', 'flyout', false],
    ['toString', null, false],
    ['unknown-window', null, false],
    [null, 'main', true],
  ];
  it.each(labels)('label %s', async (label, view, loadsStore) => {
    const page = await openWindow(browser, server, { label });
    const root = page.locator('[data-label]');
    await root.waitFor();
    expect(await root.getAttribute('data-label')).toBe(label === null ? 'main' : label);
    if (view) {
      await page.locator(`[data-view="${view}"]`).waitFor();
      // Built views draw their own content; placeholders still name their label.
      // The overlays open on their own guide or choice.
      const overlayText: Record<string, string> = { sniper: 'Drag to Snipe Text', 'screen-translate': 'TargetFrenchZoneWhole ScreenSnipe' };
      if (overlayText[view]) expect(await page.locator('[data-view]').textContent()).toBe(overlayText[view]);
      else if (!['main', 'flyout', 'updater', 'settings', 'history'].includes(view)) expect(await page.locator('[data-view]').textContent()).toBe(view);
    } else {
      await page.waitForTimeout(100);
      expect(await page.locator('[data-view]').count()).toBe(0);
      expect(await page.locator('[data-toast-layer]').count()).toBe(1);
    }
    if (view === 'main') await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('show_main_window').length === 1);
    const cmds = (await calls(page)).map((c) => c.cmd);
    expect(cmds.includes('get_target_lang')).toBe(loadsStore);
    expect(cmds.includes('show_main_window')).toBe(view === 'main');
    // main's silent check at start; the updater view checks on opening.
    expect(cmds.includes('plugin:updater|check')).toBe(view === 'main' || view === 'updater');
    expect(await violations(page)).toEqual([]);
    await screenshot(page, `label-${label ?? 'unreadable'}`);
    await page.context().close();
  });
});

describe('toasts', () => {
  it('shows at most two, each for five seconds, and closes on the cross', async () => {
    const page = await openWindow(browser, server, { label: 'main', clock: true });
    await page.locator('[data-view="main"]').waitFor();
    // From here time moves only when the test moves it. On a loaded machine
    // the page's clock can pass the chosen moment before the pause arrives:
    // choose again then.
    for (let attempt = 0; ; attempt++) {
      try {
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 20);
        break;
      } catch (e) {
        if (attempt >= 9 || !String(e).includes('fast-forward to the past')) throw e;
      }
    }
    await page.clock.runFor(1000);
    const messages = () => page.locator('[data-toast-message]').allTextContents();
    await expect.poll(messages).toEqual(['Mirel System Active']);

    await page.clock.runFor(1000);
    await page.evaluate(() => window.__FAKE_CORE__!.emit('system-memory-pressure', null));
    await page.evaluate(() => window.__FAKE_CORE__!.emit('system-memory-pressure', null));
    await page.clock.runFor(10);
    const warning = 'Low system memory — close other apps to keep Qarn stable.';
    await expect.poll(messages).toEqual([warning, warning]);
    expect(await page.locator('[data-toast]').evaluateAll((els) => els.map((e) => e.getAttribute('data-toast')))).toEqual(['warning', 'warning']);
    await screenshot(page, 'toasts');

    // Both warnings were added together: still there 4.98 s later, gone at 5 s.
    await page.clock.runFor(4980);
    expect(await messages()).toHaveLength(2);
    await page.clock.runFor(20);
    await expect.poll(messages).toEqual([]);

    await page.evaluate(() => window.__FAKE_CORE__!.emit('system-memory-pressure', null));
    await page.clock.runFor(1000);
    await page.evaluate(() => window.__FAKE_CORE__!.emit('system-memory-pressure', null));
    await page.clock.runFor(10);
    await expect.poll(async () => (await messages()).length).toBe(2);
    await page.locator('[data-toast] button').first().click();
    await expect.poll(async () => (await messages()).length).toBe(1);
    await page.clock.runFor(4000);
    expect(await messages()).toHaveLength(1);
    await page.clock.runFor(1000);
    await expect.poll(messages).toEqual([]);
    await page.context().close();
  });
});

describe('fatal-error panels', () => {
  it('a view that fails to load shows the fatal panel, toasts keep working, Restart reloads', async () => {
    const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
    const page = await context.newPage();
    await page.route(/\/assets\/main\.js$/, (route) => route.abort());
    const { readFileSync } = await import('node:fs');
    const { join } = await import('node:path');
    const { WEB_DIR } = await import('./harness');
    await page.addInitScript({ content: readFileSync(join(WEB_DIR, 'tests/fake-core/fake-core.js'), 'utf8') + "\nQarnFakeCore.install(window, { label: 'main' });" });
    await page.goto(server.url + '/');
    const panel = page.locator('[data-fatal-panel]');
    await panel.waitFor();
    expect(await panel.locator('text=Mirel Connection Lost').count()).toBe(1);
    expect(await panel.locator('text=A fatal core error occurred').count()).toBe(1);
    expect(await panel.locator('input[type=checkbox]').isChecked()).toBe(true);
    await page.locator('[data-toast-message]').filter({ hasText: 'Mirel System Active' }).waitFor();
    // main still shows, with its panel.
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('show_main_window').length === 1);
    await screenshot(page, 'fatal-panel');

    const buffer = await page.evaluate(() => localStorage.getItem('qarn_log_buffer') ?? '');
    expect(buffer).toContain('Uncaught error:');

    await page.getByRole('button', { name: 'Send Report' }).click();
    await panel.locator('text=Failed to send').waitFor();

    await page.unroute(/\/assets\/main\.js$/);
    await page.getByRole('button', { name: 'Restart Mirel' }).click();
    await page.locator('[data-view="main"]').waitFor();
    await context.close();
  });

  it('an uncaught error replaces the page with the plain panel, its message as text', async () => {
    const page = await openWindow(browser, server, { label: 'settings' });
    await page.locator('[data-view="settings"]').waitFor();
    const hostile = '<img src=x onerror="window.__pwned=1"> core went away';
    await page.evaluate((msg) => {
      setTimeout(() => {
        throw new Error(msg);
      });
    }, hostile);
    const panel = page.locator('[data-global-error]');
    await panel.waitFor();
    expect(await panel.locator('[data-error-message]').textContent()).toBe(hostile);
    expect(await page.locator('#root img').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await page.locator('[data-view]').count()).toBe(0);
    await panel.evaluate((el) => Promise.all(el.firstElementChild!.getAnimations().map((a) => a.finished)));
    await screenshot(page, 'global-error-panel');
    const buffer = await page.evaluate(() => localStorage.getItem('qarn_log_buffer') ?? '');
    expect(buffer).toContain('GLOBAL ERROR:');
    await page.getByRole('button', { name: 'Restart Mirel' }).click();
    await page.locator('[data-view="settings"]').waitFor();
    expect(await violations(page)).toEqual([]);
    await page.context().close();
  });
});

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { browser, calls, openWindow, screenshot, violations, server, useChromium } from './harness';

// The updater window (400 x 300) against the fake core: an offer downloaded with progress and
// installed, the up-to-date screen, and failures with Retry.
useChromium();

const MB = 1_048_576;
const viewport = { width: 400, height: 300 };
const text = (page: Page, sel: string) => page.locator(sel).first().textContent();
const whenState = (page: Page, state: string) => page.locator(`[data-view="updater"][data-state="${state}"]`).waitFor();

describe('the updater window', () => {
  it('offers an update, downloads it with progress, installs it and restarts', async () => {
    const page = await openWindow(browser, server, {
      label: 'updater',
      viewport,
      version: '0.8.2',
      updateAvailable: { version: '0.9.0', currentVersion: '0.8.2', date: '2026-12-01T10:00:00Z', body: null },
      updateDownload: { contentLength: 2 * MB, chunks: [MB / 2, MB / 2, MB / 2, MB / 2], holdAfter: 2 },
    });
    await whenState(page, 'ready');
    expect(await text(page, '[data-title]')).toBe('New Discovery Ready');
    expect(await text(page, '[data-line]')).toBe('Version v0.9.0 · Ready to install');
    await screenshot(page, 'updater-ready');

    await page.getByRole('button', { name: 'UPDATE NOW' }).click();
    await whenState(page, 'downloading');
    await page.waitForFunction(() => document.querySelector('[data-percent]')?.textContent === '50%');
    expect(await text(page, '[data-title]')).toBe('Updating Qarn');
    expect(await text(page, '[data-line]')).toBe('Downloading update…');
    expect(await text(page, '[data-sizes]')).toBe('1.0 MB / 2.0 MB');
    expect(await page.locator('[data-progress-fill]').evaluate((el) => (el as HTMLElement).style.width)).toBe('50%');
    await screenshot(page, 'updater-downloading');

    // The settings page's "Check for Updates" while the download runs changes nothing here.
    await page.evaluate(() => window.__FAKE_CORE__!.emit('trigger-update-check'));
    await page.waitForTimeout(200);
    expect(await page.locator('[data-view="updater"]').getAttribute('data-state')).toBe('downloading');
    expect(await text(page, '[data-sizes]')).toBe('1.0 MB / 2.0 MB');

    await page.evaluate(() => window.__FAKE_CORE__!.release('download'));
    await whenState(page, 'installing');
    expect(await text(page, '[data-sizes]')).toBe('Finalizing…');
    expect(await text(page, '[data-percent]')).toBe('100%');
    await screenshot(page, 'updater-installing');
    await whenState(page, 'relaunching');
    expect(await text(page, '[data-title]')).toBe('Almost there!');
    expect(await text(page, '[data-sizes]')).toBe('Restarting…');
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('plugin:process|restart').length === 1);
    expect((await calls(page, 'plugin:updater|download_and_install')).map((c) => c.args)).toEqual([{ version: '0.9.0' }]);
    expect(await calls(page, 'plugin:updater|check')).toHaveLength(1);
    expect(await violations(page)).toEqual([]);
    await page.context().close();
  });

  it('a download without an announced length shows 0 B and 0 % until the end', async () => {
    const page = await openWindow(browser, server, {
      label: 'updater',
      viewport,
      updateAvailable: { version: '0.9.0' },
      updateDownload: { contentLength: null, chunks: [300_000], holdAfter: 1 },
    });
    await whenState(page, 'ready');
    await page.getByRole('button', { name: 'UPDATE NOW' }).click();
    await page.waitForFunction(() => document.querySelector('[data-sizes]')?.textContent === '293 KB / 0 B');
    expect(await text(page, '[data-percent]')).toBe('0%');
    await page.evaluate(() => window.__FAKE_CORE__!.release('download'));
    await whenState(page, 'installing');
    await page.context().close();
  });

  it('says when the program is up to date and closes from the button or the keyboard', async () => {
    const page = await openWindow(browser, server, { label: 'updater', viewport, version: '0.8.2' });
    await whenState(page, 'upToDate');
    expect(await text(page, '[data-title]')).toBe("You're up to date");
    expect(await text(page, '[data-line]')).toBe('v0.8.2 is the latest version.');
    await screenshot(page, 'updater-up-to-date');
    await page.getByRole('button', { name: 'Close' }).click();
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('close_window').length === 2);
    await page.getByRole('button', { name: 'Minimize' }).click();
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('minimize_window').length === 1);
    await page.context().close();
  });

  it('shows a failed check and a refused update with their texts, and Retry checks again', async () => {
    const page = await openWindow(browser, server, {
      label: 'updater',
      viewport,
      updateAvailable: { version: '0.9.0' },
      updateDownload: { contentLength: MB, chunks: [MB], error: { error: 'update signature does not verify: the archive is not the one that was signed', kind: 'bad-signature' } },
      failOnce: { 'plugin:updater|check': { error: 'Network error while fetching the update feed: error sending request', kind: 'network-down' } },
    });
    await whenState(page, 'error');
    expect(await text(page, '[data-title]')).toBe('Update Failed');
    expect(await text(page, '[data-line]')).toBe('Network error. Check your connection and try again.');
    await screenshot(page, 'updater-error');

    await page.getByRole('button', { name: 'Retry' }).click();
    await whenState(page, 'ready');
    await page.getByRole('button', { name: 'UPDATE NOW' }).click();
    await whenState(page, 'error');
    expect(await text(page, '[data-line]')).toBe('Update signature verification failed. Contact support.');
    expect(await calls(page, 'plugin:process|restart')).toHaveLength(0);
    await page.context().close();
  });

  it('main offers an update once per start of the program, not again when its page loads anew', async () => {
    const page = await openWindow(browser, server, { label: 'main', updateAvailable: { version: '0.9.0' } });
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('open_updater').length === 1);
    // A page loaded again after its web process ended keeps its session storage.
    await page.reload();
    await page.locator('[data-view="main"]').first().waitFor();
    await page.waitForTimeout(300);
    expect(await calls(page, 'plugin:updater|check')).toHaveLength(0);
    expect(await calls(page, 'open_updater')).toHaveLength(0);
    // A new start of the program is a new session: the offer comes again.
    const next = await openWindow(browser, server, { label: 'main', updateAvailable: { version: '0.9.0' } });
    await next.waitForFunction(() => window.__FAKE_CORE__!.callsOf('open_updater').length === 1);
    await next.context().close();
    await page.context().close();
  });
});

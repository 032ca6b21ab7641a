import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { browser, calls, openWindow, screenshot, violations, server, useChromium } from './harness';

useChromium();

async function open(label: 'settings' | 'history', extra: Record<string, unknown> = {}): Promise<Page> {
  const page = await openWindow(browser, server, { label, viewport: label === 'settings' ? { width: 800, height: 820 } : { width: 450, height: 600 }, ...extra });
  await page.locator(`[data-view="${label}"]`).waitFor();
  await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('get_target_lang').length === 1);
  await page.waitForFunction(() => window.__FAKE_CORE__!.pending === 0);
  return page;
}

const toastTexts = (page: Page) => page.locator('[data-toast-layer] [data-toast]').allTextContents();
const idle = (page: Page) => page.waitForFunction(() => window.__FAKE_CORE__!.pending === 0);

describe('the settings window', () => {
  it('shows its icon and version, and takes a provider, key and model through the key test to own keys on', async () => {
    const page = await open('settings');
    const icon = page.locator('header img');
    // The program's icon drawn at its size: a picture that fails to load rejects its decode.
    expect(await icon.getAttribute('src')).toBe('/favicon.svg');
    await icon.evaluate((img: HTMLImageElement) => img.decode());
    expect(await icon.evaluate((img: HTMLImageElement) => [img.getBoundingClientRect().width, img.getBoundingClientRect().height])).toEqual([32, 32]);
    expect(await page.locator('[data-version]').textContent()).toMatch(/^v\d/);
    expect(await page.locator('[data-byok-hint]').textContent()).toBe('Select a provider, enter your API key, and save a model to enable.');

    await page.locator('[data-provider="groq"]').click();
    await page.locator('input[type="password"]').fill('gsk-e2e-secret');
    await page.getByRole('textbox', { name: 'Model ID' }).fill('  llama-3.1-8b-instant ');
    expect(await page.getByRole('button', { name: 'Save', exact: true }).isEnabled()).toBe(true);
    await page.getByRole('textbox', { name: 'Model ID' }).press('Enter');
    await page.getByRole('button', { name: 'Saved' }).waitFor();
    await idle(page);
    expect(await page.locator('[data-byok-hint]').textContent()).toBe('Click Test to verify your key before enabling.');
    const fake = await page.evaluate(() => ({ settings: window.__FAKE_CORE__!.settings, secrets: window.__FAKE_CORE__!.secrets }));
    expect(fake.secrets).toEqual({ byok_api_key_groq: 'gsk-e2e-secret' });
    expect(fake.settings.byok_models).toBe('{"groq":"llama-3.1-8b-instant"}');
    expect(fake.settings.byok_provider).toBe('groq');

    // A refused key: the toast says so without the key the provider quoted.
    await page.evaluate(() => window.__FAKE_CORE__!.scriptAi('test_byok_key', { error: 'Key validation failed: Groq API Error (401 Unauthorized): Invalid API Key gsk-e2e-secret' }, 'API key is valid.'));
    await page.getByRole('button', { name: 'Test' }).click();
    await page.locator('[data-toast]').filter({ hasText: 'Key validation failed' }).waitFor();
    expect((await toastTexts(page)).join('|')).not.toContain('gsk-e2e-secret');
    expect(await page.getByRole('switch', { name: 'Use My Own API Keys' }).getAttribute('aria-disabled')).toBe('true');
    await page.getByRole('button', { name: 'Test' }).click();
    await page.locator('[data-toast]').filter({ hasText: 'API key is valid.' }).waitFor();
    expect((await calls(page, 'test_byok_key')).map((c) => c.args)).toEqual([
      { provider: 'groq', apiKey: 'gsk-e2e-secret', model: 'llama-3.1-8b-instant' },
      { provider: 'groq', apiKey: 'gsk-e2e-secret', model: 'llama-3.1-8b-instant' },
    ]);
    await idle(page);
    await page.getByRole('switch', { name: 'Use My Own API Keys' }).click();
    await page.locator('[data-byok-features]').waitFor();
    expect(await page.getByRole('checkbox', { name: 'Translation' }).isDisabled()).toBe(true);
    await page.getByRole('checkbox', { name: 'Mirel Explain' }).click();
    await idle(page);
    const after = await page.evaluate(() => window.__FAKE_CORE__!.settings);
    expect([after.byok_enabled, after.byok_features, after.byok_key_validated]).toEqual([true, '{"translation":true,"insight":true,"suggest":false,"lookup":false}', '{"groq":true}']);
    // The key lives in its field and the credential store only.
    expect(await page.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain('gsk-e2e-secret');
    expect(await page.evaluate(() => document.body.outerHTML)).not.toContain('gsk-e2e-secret');
    await screenshot(page, 'settings-own-keys');
    expect(await violations(page)).toEqual([]);
    await page.context().close();
  });

  it('the Test button stays where it is when the key changes, and a click on it after typing lands', async () => {
    const page = await open('settings', {
      settings: { byok_enabled: false, byok_provider: 'groq', byok_models: '{"groq":"llama"}', byok_key_validated: '{"groq":true}' },
      secrets: { byok_api_key_groq: 'gsk-old' },
    });
    const test = page.getByRole('button', { name: 'Test' });
    await test.scrollIntoViewIfNeeded();
    const before = await test.boundingBox();
    await page.evaluate(() => window.__FAKE_CORE__!.scriptAi('test_byok_key', 'API key is valid.'));
    // The typed key is saved, which clears its validated mark: the hint shows, and Test stays put.
    await page.locator('input[type="password"]').fill('gsk-new');
    await page.locator('input[type="password"]').blur();
    await page.locator('[data-byok-hint]').filter({ hasText: 'Click Test to verify your key before enabling.' }).waitFor();
    expect(await test.boundingBox()).toEqual(before);
    await test.click();
    await page.locator('[data-toast]').filter({ hasText: 'API key is valid.' }).waitFor();
    expect((await calls(page, 'test_byok_key')).map((c) => c.args.apiKey)).toEqual(['gsk-new']);
    expect(await test.boundingBox()).toEqual(before);
    await page.context().close();
  });

  // Typed by hand while the keyring and the settings file answer each save a little later: an
  // earlier save's answer must never take back keys typed after it.
  it.each([15, 120])('keeps every key typed at %i ms a character in the own-key field and Custom Tone', async (delay) => {
    const page = await open('settings', { latency: { save_secure_token: 150, save_byok_key_validated: 30, save_custom_prompt: 150 } });
    const typed = async (field: ReturnType<Page['locator']>, text: string) => {
      // Every prefix shows as it is typed: the field never loses what was typed before.
      for (const [i, ch] of [...text].entries()) {
        await field.press(ch === ' ' ? 'Space' : ch);
        expect(await field.inputValue()).toBe(text.slice(0, i + 1));
        await page.waitForTimeout(delay);
      }
    };
    const KEY = 'gsk_rnge1490fA7bQ2mZx9Lp4Kt8Ws';
    await page.locator('[data-provider="groq"]').click();
    const key = page.locator('input[type="password"]');
    await key.click();
    await typed(key, KEY);
    // Test at once: the key as typed is stored and tested.
    await page.evaluate(() => window.__FAKE_CORE__!.scriptAi('test_byok_key', 'API key is valid.'));
    await page.getByRole('button', { name: 'Test' }).click();
    await page.locator('[data-toast]').filter({ hasText: 'API key is valid.' }).waitFor();
    await idle(page);
    expect((await calls(page, 'test_byok_key')).map((c) => c.args.apiKey)).toEqual([KEY]);
    expect(await page.evaluate(() => window.__FAKE_CORE__!.secrets.byok_api_key_groq)).toBe(KEY);
    expect(await key.inputValue()).toBe(KEY);

    await page.locator('[data-tone="custom"]').click();
    const tone = page.getByRole('textbox', { name: 'Custom Tone' });
    await tone.click();
    await typed(tone, 'Gruff pirate captain');
    // Saved when the typing pauses, with the field left as it is.
    await page.waitForFunction(() => window.__FAKE_CORE__!.settings.custom_prompt === 'Gruff pirate captain');
    await idle(page);
    expect(await tone.inputValue()).toBe('Gruff pirate captain');
    expect(await page.locator('[data-section="style"]').textContent()).toContain('20/20');
    await page.context().close();
  });

  it('records shortcuts: an invalid key keeps the old ones registered, Escape cancels, a valid one is saved', async () => {
    const page = await open('settings');
    const field = page.getByRole('button', { name: 'Summon Ghost shortcut' });
    await field.click();
    await page.getByText('Press combination...').waitFor();
    await page.keyboard.down('Control');
    await page.keyboard.down('Alt');
    await page.keyboard.press('1');
    await page.keyboard.up('Alt');
    await page.keyboard.up('Control');
    await page.locator('[data-toast]').filter({ hasText: 'Shortcut error: Unsupported key: 1' }).waitFor();
    await idle(page);
    let fake = await page.evaluate(() => ({ stored: window.__FAKE_CORE__!.settings.summon_shortcut, registered: window.__FAKE_CORE__!.registered }));
    expect(fake).toEqual({ stored: 'Ctrl+Alt+Z', registered: ['Ctrl+Alt+Z', 'Ctrl+Alt+S', 'Ctrl+Alt+T'] });

    // Escape while recording cancels the recording, not the window.
    await field.click();
    await page.keyboard.press('Escape');
    await idle(page);
    expect(await calls(page, 'hide_window')).toEqual([]);
    expect((await calls(page, 'enable_shortcuts')).length).toBe(2);

    await field.click();
    await page.keyboard.press('Control+Alt+KeyQ');
    await page.locator('[data-recorder="summon"] kbd').filter({ hasText: 'Q' }).waitFor();
    await idle(page);
    fake = await page.evaluate(() => ({ stored: window.__FAKE_CORE__!.settings.summon_shortcut, registered: window.__FAKE_CORE__!.registered }));
    expect(fake).toEqual({ stored: 'Ctrl+Alt+Q', registered: ['Ctrl+Alt+Q', 'Ctrl+Alt+S', 'Ctrl+Alt+T'] });
    await page.locator('[data-recorder="summon"]').getByRole('button', { name: 'Reset' }).waitFor();

    // Escape outside a recording hides the window; Done closes it.
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('hide_window').length === 1);
    await page.getByRole('button', { name: 'Done' }).click();
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('close_window').length === 1);
    await screenshot(page, 'settings-shortcuts');
    await page.context().close();
  });

  it('offers the acceleration switch here, with its restart banner, in the words of this desktop', async () => {
    const page = await open('settings');
    const system = page.locator('[data-section="system"]');
    expect(await system.textContent()).toContain('Start Mirel minimized in your tray when you log in.');
    expect(await page.locator('[data-section="vision"]').textContent()).toContain('Captures the whole screen, excluding the panels.');
    const accel = page.getByRole('switch', { name: 'Hardware Acceleration' });
    await accel.click();
    await page.locator('[data-restart-banner]').waitFor();
    await idle(page);
    expect(await page.evaluate(() => window.__FAKE_CORE__!.settings.hardware_acceleration)).toBe(false);
    await page.getByRole('button', { name: 'Restart now' }).click();
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('restart_app').length === 1);
    // Switched back before restarting: no banner.
    await accel.click();
    await page.locator('[data-restart-banner]').waitFor({ state: 'detached' });
    await page.context().close();
  });

  it('says plainly that sign-in is not available without a hosted backend', async () => {
    const page = await open('settings');
    await page.getByRole('button', { name: 'Continue with Google' }).click();
    await page.locator('[data-toast]').filter({ hasText: 'Configuration Error: Supabase credentials not found.' }).waitFor();
    expect(await page.locator('[data-no-backend]').textContent()).toContain('own key');
    await page.context().close();
  });
});

const HISTORY = [
  { id: 'h1', source_text: 'The cat sleeps.', translated_text: 'Le chat dort.', target_lang: 'French', tone: 'natural', keywords: [{ word: 'chat', definition: 'cat', synonyms: [] }], created_at: '2026-01-01T10:05:00.000Z' },
  { id: 'h2', source_text: 'Good night', translated_text: 'Bonne nuit', target_lang: 'French', tone: 'natural', keywords: [], created_at: '2026-01-01T09:00:00.000Z', explanation: 'A *stored* explanation.' },
  { created_at: '2026-01-01T08:00:00.000Z', source_text: 'Only source', target_lang: 'German' },
];

// The build carries no backend key: the drawer requests run on an own key.
const OWN_KEY = {
  settings: { byok_enabled: true, byok_provider: 'groq', byok_models: '{"groq":"llama"}', byok_features: '{"insight":true,"suggest":true}' },
  secrets: { byok_api_key_groq: 'gsk-history' },
};

describe('the history window', () => {
  it('lists, searches, explains once, deletes and closes', async () => {
    const page = await open('history', { history: HISTORY, ...OWN_KEY });
    const cards = page.locator('[data-entry]');
    expect(await cards.count()).toBe(3);
    expect(await page.locator('[data-entry="h1"] [data-word-popup="chat"]').count()).toBe(1);
    expect(await page.locator('[data-entry="2026-01-01T08:00:00.000Z"] [data-field="suggestions"]').getAttribute('title')).toBe('Suggestions needs a translation');

    await page.getByRole('textbox', { name: 'Search' }).fill('NUIT');
    expect(await cards.count()).toBe(1);
    await page.getByRole('textbox', { name: 'Search' }).fill('zebra');
    expect(await page.locator('[data-history-empty]').textContent()).toBe('No results found for "zebra"');
    await page.getByRole('button', { name: 'Clear search' }).click();
    expect(await cards.count()).toBe(3);

    // A stored explanation opens without a request.
    await page.locator('[data-entry="h2"]').hover();
    await page.locator('[data-entry="h2"] [data-field="explanation"]').click();
    await page.locator('[data-drawer="explanation"]').filter({ hasText: 'A stored explanation.' }).waitFor();
    expect(await calls(page, 'explain_text')).toEqual([]);

    // A fresh one is asked for once and kept in the entry.
    await page.evaluate(() => window.__FAKE_CORE__!.scriptAi('explain_text', JSON.stringify({ explanation: '**chat** means cat.', keywords: [] })));
    await page.locator('[data-entry="h1"]').hover();
    await page.locator('[data-entry="h1"] [data-field="explanation"]').click();
    await page.locator('[data-drawer="explanation"]').filter({ hasText: 'chat means cat.' }).waitFor();
    await idle(page);
    const sent = (await calls(page, 'explain_text'))[0].args;
    expect(sent).toMatchObject({ text: 'The cat sleeps.', targetLang: 'French', byokEnabled: true, byokProvider: 'groq' });
    expect(await page.evaluate(() => (window.__FAKE_CORE__!.history[0] as { explanation?: string }).explanation)).toBe('**chat** means cat.');
    await screenshot(page, 'history-drawer');

    // Escape closes the drawer first, then hides the window.
    await page.keyboard.press('Escape');
    expect(await page.locator('[data-drawer]').count()).toBe(0);
    expect(await calls(page, 'hide_window')).toEqual([]);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('hide_window').length === 1);

    // An entry without an id is deleted by its creation time.
    await page.locator('[data-entry="2026-01-01T08:00:00.000Z"]').hover();
    await page.locator('[data-entry="2026-01-01T08:00:00.000Z"] [data-delete]').click();
    await idle(page);
    expect(await cards.count()).toBe(2);
    expect((await calls(page, 'remove_from_local_history')).map((c) => c.args)).toEqual([{ entryId: '2026-01-01T08:00:00.000Z' }]);
    expect(await page.evaluate(() => window.__FAKE_CORE__!.history.length)).toBe(2);

    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('close_window').length === 1);
    expect(await violations(page)).toEqual([]);
    await page.context().close();
  });

  it('drops a reply whose drawer was closed meanwhile', async () => {
    const page = await open('history', { history: HISTORY, ...OWN_KEY });
    await page.evaluate(() => window.__FAKE_CORE__!.scriptAi('generate_suggestions', { hold: 'late', reply: 'Late suggestions' }));
    await page.locator('[data-entry="h1"]').hover();
    await page.locator('[data-entry="h1"] [data-field="suggestions"]').click();
    await page.locator('[data-drawer="suggestions"] [role="status"]').waitFor();
    await page.getByRole('button', { name: 'Close insight' }).click();
    await page.evaluate(() => window.__FAKE_CORE__!.release('late'));
    await page.waitForTimeout(100);
    expect(await page.locator('[data-drawer]').count()).toBe(0);
    expect(await calls(page, 'update_local_history_entry')).toEqual([]);
    await page.context().close();
  });

  it('shows no blank page while the list is still being read', async () => {
    const entries = Array.from({ length: 100 }, (_, i) => ({
      source_text: `entry ${i}`,
      translated_text: `entrée ${i}`,
      target_lang: 'French',
      created_at: new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString(),
    }));
    const page = await openWindow(browser, server, {
      label: 'history',
      viewport: { width: 450, height: 600 },
      history: entries,
      latency: { get_local_history: 700 },
      init: `window.__emptySeen = false;
        new MutationObserver(() => { if (document.querySelector('[data-history-empty]')) window.__emptySeen = true; })
          .observe(document, { subtree: true, childList: true });`,
    });
    await page.locator('[data-entry]').first().waitFor();
    expect(await page.locator('[data-entry]').count()).toBe(100);
    expect(await page.evaluate(() => (window as unknown as { __emptySeen: boolean }).__emptySeen)).toBe(false);
    await page.context().close();
  });

  it('shows the blank page without entries', async () => {
    const page = await open('history');
    expect(await page.locator('[data-history-empty] p').allTextContents()).toEqual(['Your history is a blank page.', 'Start discovering.']);
    await screenshot(page, 'history-empty');
    await page.context().close();
  });
});

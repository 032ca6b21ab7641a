import { createHash } from 'node:crypto';
// Sign-in, the shared session, settings upload, feedback and tickets against a loopback fake of
// the hosted backend, in Chromium with the fake core; and the return links that must be refused.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startFakeBackend } from '../fake-backend/server.mjs';
import { calls, launchChromium, linkWindows, openWindow, screenshot, shareCredentialStore, startPageServer, type PageServer } from './harness';

type Fake = Awaited<ReturnType<typeof startFakeBackend>>;
let browser: Browser;
let server: PageServer;
let backend: Fake;

beforeAll(async () => {
  backend = await startFakeBackend({ key: 'anon-e2e-key' });
  server = await startPageServer([backend.url]);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  await backend?.close();
});

beforeEach(() => {
  backend.state.requests.length = 0;
  backend.state.synced.length = 0;
  Object.assign(backend.state.mode, { profile: 'same', tokenLifetime: 3600, shortOnce: false, user: 'ada', syncHang: false });
});

const configured = () => ({ backend: { url: backend.url, publicKey: backend.key, siteUrl: `${backend.url}/__fake/site` } });

async function open(label: 'main' | 'settings', extra: Record<string, unknown> = {}): Promise<Page> {
  const page = await openWindow(browser, server, { label, viewport: label === 'settings' ? { width: 800, height: 820 } : { width: 450, height: 600 }, ...extra });
  await page.locator(`[data-view="${label}"]`).waitFor();
  await page.waitForFunction(() => window.__FAKE_CORE__!.callsOf('get_target_lang').length === 1);
  await idle(page);
  return page;
}

const idle = (page: Page) => page.waitForFunction(() => window.__FAKE_CORE__!.pending === 0);
const toast = (page: Page, text: string) => page.locator('[data-toast-message]').filter({ hasText: text }).first().waitFor();
const secrets = (page: Page) => page.evaluate(() => ({ ...window.__FAKE_CORE__!.secrets }));
/** The windows share one credential store on the desktop; here the test carries it across. */
async function shareSecrets(from: Page, to: Page): Promise<void> {
  const s = await secrets(from);
  await to.evaluate((v) => Object.assign(window.__FAKE_CORE__!.secrets, v), s);
}
const deepLink = (page: Page, link: string) => page.evaluate((l) => window.__FAKE_CORE__!.emit('deep-link-received', l), link);
const tokenRequests = () => backend.state.requests.filter((r) => r.path === '/auth/v1/token');

/** What the browser and the web site do with the opened address: the return link with the code. */
async function browserSignIn(opened: string): Promise<string> {
  const res = await fetch(opened, { redirect: 'manual' });
  const site = new URL(res.headers.get('location')!);
  return `qarn://auth-callback?code=${site.searchParams.get('code')}`;
}

async function startSignIn(settings: Page): Promise<string> {
  await settings.locator('[data-sign-in]').click();
  await settings.waitForFunction(() => window.__FAKE_CORE__!.opened.length > 0);
  const opened = await settings.evaluate(() => window.__FAKE_CORE__!.opened.at(-1)!);
  return opened;
}

describe('without a hosted backend', () => {
  it('says the backend is not configured and points to own keys, in settings and in main', async () => {
    const settings = await open('settings');
    expect(await settings.locator('[data-no-backend]').textContent()).toContain('Settings → API Keys (BYOK)');
    await settings.locator('[data-sign-in]').click();
    await toast(settings, 'Configuration Error: Supabase credentials not found.');
    expect(await calls(settings, 'plugin:opener|open_url')).toEqual([]);
    // Nothing is left waiting: the button is back at once.
    await settings.locator('[data-sign-in]').filter({ hasText: 'Continue with Google' }).waitFor();
    await screenshot(settings, 'settings-no-backend');

    const main = await open('main');
    await main.locator('textarea').first().fill('hello');
    await main.locator('textarea').first().press('Enter');
    await main.locator('[data-error-text]').filter({ hasText: 'Configuration Error: Supabase credentials not found.' }).waitFor();
    expect(await main.locator('[data-config-hint]').textContent()).toContain('Settings → API Keys (BYOK)');
  });
});

describe('signed in, with the settings upload hung', () => {
  it('saves every choice at once, translates again after a change, and logs the upload giving up', async () => {
    // A finished sign-in left its session in the keyring.
    const session = await (await fetch(`${backend.url}/__fake/session`, { method: 'POST' })).json();
    const signedIn = { ...configured(), secrets: { backend_session: JSON.stringify(session) } };
    backend.state.mode.syncHang = true;

    const settings = await open('settings', { ...signedIn, clock: true });
    await settings.locator('[data-account-name]').filter({ hasText: 'Ada Lovelace' }).waitFor();
    await settings.locator('[data-tone="formal"]').click();
    await settings.waitForFunction(() => window.__FAKE_CORE__!.settings.translation_tone === 'formal');
    await expect.poll(() => backend.state.synced.length).toBe(1);
    // The second choice is saved while the first upload still hangs, and is uploaded too.
    await settings.locator('[data-tone="casual"]').click();
    await settings.waitForFunction(() => window.__FAKE_CORE__!.settings.translation_tone === 'casual');
    await expect.poll(() => backend.state.synced.map((u) => u.settings.translation_tone)).toEqual(['formal', 'casual']);
    // Neither waited for an upload to give up.
    const gaveUp = (page: Page) => page.evaluate(() => (localStorage.getItem('qarn_log_buffer') ?? '').includes('Cloud Sync Error:'));
    expect(await gaveUp(settings)).toBe(false);

    // The translator translates again after a tone change, whatever the upload does.
    const main = await open('main', signedIn);
    await main.evaluate(() => window.__FAKE_CORE__!.scriptAi('translate_text', JSON.stringify({ translation: 'Salut' }), JSON.stringify({ translation: 'Bonjour' })));
    await main.locator('textarea').first().fill('Hello');
    await main.locator('textarea').first().press('Enter');
    await main.locator('[data-translation]').filter({ hasText: 'Salut' }).waitFor();
    await main.locator('[data-tone="formal"]').click();
    await main.locator('[data-translation]').filter({ hasText: 'Bonjour' }).waitFor();
    expect((await calls(main, 'translate_text')).map((c) => c.args.tone)).toEqual([null, 'formal']);
    expect(await gaveUp(main)).toBe(false);

    // The upload has a time-out of its own; its failure is logged, not shown.
    await settings.clock.fastForward(20_000);
    await expect.poll(() => gaveUp(settings)).toBe(true);
    expect(await settings.locator('[data-toast]').count()).toBe(0);
    await main.context().close();
    await settings.context().close();
  });
});

describe('signed in through the browser', () => {
  it('signs in with PKCE, shares the session, uploads settings, sends feedback, lists tickets and signs out', async () => {
    const main = await open('main', configured());
    const settings = await open('settings', configured());
    await linkWindows([main, settings]);
    await shareCredentialStore([main, settings]);

    const opened = await startSignIn(settings);
    const address = new URL(opened);
    expect(address.origin + address.pathname).toBe(`${backend.url}/auth/v1/authorize`);
    expect(address.searchParams.get('provider')).toBe('google');
    expect(address.searchParams.get('redirect_to')).toBe(`${backend.url}/__fake/site/en/auth/success`);
    expect(address.searchParams.get('code_challenge_method')).toBe('s256');
    expect(await settings.locator('[data-sign-in]').textContent()).toBe('Auth...');
    // The verifier waits in the credential store, not in the page's storage.
    const kept = await secrets(settings);
    expect(Object.keys(kept)).toEqual(['backend_pkce_verifier']);
    expect(await settings.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain(JSON.parse(kept.backend_pkce_verifier).verifier);

    await deepLink(main, await browserSignIn(opened));
    await toast(main, 'Mirel Identity Verified');
    const stored = await secrets(main);
    expect(Object.keys(stored)).toEqual(['backend_session']);
    const session = JSON.parse(stored.backend_session);
    expect(session.user.email).toBe('ada@example.test');
    expect(await main.evaluate(() => window.__FAKE_CORE__!.settings.cached_user_name)).toBe('Ada Lovelace');
    // The code went with its verifier, and the backend was asked whose session it is.
    const exchange = tokenRequests()[0];
    expect(exchange.query).toBe('?grant_type=pkce');
    expect(exchange.body.code_verifier).toBe(JSON.parse(kept.backend_pkce_verifier).verifier);
    expect(backend.state.requests.some((r) => r.path === '/auth/v1/user')).toBe(true);

    // Settings hears "mirel-auth-sync" and takes the session from the shared store.
    await settings.locator('[data-account-name]').filter({ hasText: 'Ada Lovelace' }).waitFor();
    await screenshot(settings, 'settings-signed-in');

    // A changed setting is uploaded.
    await settings.locator('[data-tone="formal"]').click();
    await settings.waitForFunction(() => window.__FAKE_CORE__!.settings.translation_tone === 'formal');
    await expect.poll(() => backend.state.synced.length).toBe(1);
    expect(backend.state.synced[0]).toEqual({ user: session.user.id, action: 'save_settings', settings: { translation_tone: 'formal' }, hardware_id: 'fake-machine-id' });

    // Feedback with logs: both logs redacted before they leave.
    await settings.evaluate(() => {
      window.__FAKE_CORE__!.recentLogs = 'INFO fetch https://secret.example/path?token=abc\nWARN key api_key=sk-live-123456';
      console.warn('Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig from the page');
    });
    await settings.locator('[data-feedback-open]').click();
    await settings.locator('[data-feedback-type="Bug"]').click();
    expect(await settings.locator('[data-feedback-send]').isDisabled()).toBe(true);
    await settings.getByRole('textbox', { name: 'Feedback message' }).fill('The flyout stays open after Escape.');
    await settings.locator('[data-feedback-send]').click();
    await toast(settings, 'Feedback sent! Thank you.');
    const report = backend.state.feedback[0];
    expect(Object.keys(report)).toEqual(['type', 'message', 'os', 'appVersion', 'userEmail', 'logs']);
    expect(report).toMatchObject({ type: 'Bug', message: 'The flyout stays open after Escape.', userEmail: 'ada@example.test' });
    expect(report.logs).toContain('=== Frontend logs ===');
    for (const secret of ['secret.example', 'sk-live-123456', 'eyJhbGciOiJIUzI1NiJ9']) expect(report.logs).not.toContain(secret);
    expect(report.logs).toContain('[url]');

    // The ticket is kept locally and listed once, with the backend's values.
    await settings.locator('[data-tickets-toggle]').click();
    await settings.locator('[data-ticket="T-1001"]').waitFor();
    expect(await settings.locator('[data-ticket]').count()).toBe(1);
    expect(await settings.locator('[data-ticket="T-1001"]').textContent()).toBe('[Bug] The flyout stays open after Escape.');
    await settings.locator('[data-ticket="T-1001"] button').click();
    await settings.waitForFunction(() => window.__FAKE_CORE__!.opened.at(-1) === 'https://issues.example.test/qarn/1001');

    // Sign-out ends the backend's sessions and empties the store.
    await settings.locator('[data-sign-out]').click();
    await toast(settings, 'Signed out successfully');
    expect(backend.state.logouts).toBe(1);
    expect(await secrets(settings)).toEqual({});
    expect(await settings.evaluate(() => window.__FAKE_CORE__!.settings.cached_user_email)).toBe('');
    await settings.locator('[data-sign-in]').waitFor();
    // Signed out, nothing more is uploaded.
    backend.state.synced.length = 0;
    await settings.locator('[data-tone="casual"]').click();
    await settings.waitForFunction(() => window.__FAKE_CORE__!.settings.translation_tone === 'casual');
    await idle(settings);
    expect(backend.state.synced).toEqual([]);
  });
});

describe('a sign-in that cannot start', () => {
  it('says so in the window when no browser can be opened, and waits for nothing', async () => {
    const settings = await open('settings', configured());
    await settings.evaluate(() => window.__FAKE_CORE__!.fail('plugin:opener|open_url', 'Failed to open URL: no application to handle it'));
    await settings.locator('[data-sign-in]').click();
    await toast(settings, 'No web browser could be opened for the sign-in.');
    await settings.locator('[data-sign-in]').filter({ hasText: 'Continue with Google' }).waitFor();
    expect(await secrets(settings)).toEqual({});
  });
});

describe('return links that are refused, with nothing stored', () => {
  it.each([
    ['a code with no sign-in waiting', async (_s: Page, main: Page) => deepLink(main, 'qarn://auth-callback?code=forged-code'), 'was not started here'],
    ['tokens and no code', async (_s: Page, main: Page) => deepLink(main, 'qarn://auth-callback#access_token=eyJ.forged.x&refresh_token=r1'), 'carries tokens'],
  ])('%s', async (_name, act, said) => {
    const settings = await open('settings', configured());
    const main = await open('main', configured());
    await act(settings, main);
    await toast(main, said);
    expect(await secrets(main)).toEqual({});
    expect(tokenRequests()).toEqual([]);
  });

  it('a sign-in turned down at the provider ends the wait and says so in both windows', async () => {
    const settings = await open('settings', configured());
    const main = await open('main', configured());
    await linkWindows([settings, main]);
    await startSignIn(settings);
    await settings.locator('[data-sign-in]').filter({ hasText: 'Auth...' }).waitFor();
    await shareSecrets(settings, main);
    await deepLink(main, 'qarn://auth-callback?error=access_denied&error_description=The+user+denied+access');
    await toast(main, 'The sign-in was cancelled.');
    await settings.locator('[data-sign-in-refused]').filter({ hasText: 'The sign-in was cancelled.' }).waitFor();
    expect(await settings.locator('[data-sign-in]').textContent()).toContain('Continue with Google');
    // The waiting sign-in is over: its verifier is gone, and nothing reached the backend.
    expect(await secrets(main)).toEqual({});
    expect(tokenRequests()).toEqual([]);
    // Without a sign-in waiting, such a link is not this program's.
    await deepLink(main, 'qarn://auth-callback?error=access_denied');
    await toast(main, 'was not started here');
  });

  it('a link that only names the return link, during a waiting sign-in, leaves it to the real one', async () => {
    const settings = await open('settings', configured());
    const main = await open('main', configured());
    const link = await browserSignIn(await startSignIn(settings));
    await shareSecrets(settings, main);
    const code = new URL(link).searchParams.get('code');
    await deepLink(main, `https://evil.example/?x=auth-callback&code=${code}`);
    await idle(main);
    expect(tokenRequests()).toEqual([]);
    expect(Object.keys(await secrets(main))).toEqual(['backend_pkce_verifier']);
    await deepLink(main, link);
    await toast(main, 'Mirel Identity Verified');
    expect(tokenRequests().length).toBe(1);
  });

  it('a replayed link: the first use signs in, the second is refused and changes nothing', async () => {
    const settings = await open('settings', configured());
    const main = await open('main', configured());
    const link = await browserSignIn(await startSignIn(settings));
    await shareSecrets(settings, main);
    await deepLink(main, link);
    await toast(main, 'Mirel Identity Verified');
    const first = await secrets(main);
    await deepLink(main, link);
    await toast(main, 'was not started here');
    expect(await secrets(main)).toEqual(first);
    expect(tokenRequests().length).toBe(1);
  });

  it('a backend answering with another user’s profile', async () => {
    const settings = await open('settings', configured());
    const main = await open('main', configured());
    backend.state.mode.profile = 'other';
    const link = await browserSignIn(await startSignIn(settings));
    await shareSecrets(settings, main);
    await deepLink(main, link);
    await toast(main, 'did not match');
    expect(await secrets(main)).toEqual({});
    expect(await main.evaluate(() => window.__FAKE_CORE__!.settings.cached_user_name)).toBe('');
    // No session is handed to the other windows; the refusal is told to them.
    expect((await calls(main, 'plugin:event|emit')).map((c) => c.args.event)).toEqual(['mirel-auth-refused']);
  });
});

describe('the kept session', () => {
  async function signedIn(): Promise<{ settings: Page; main: Page }> {
    const settings = await open('settings', configured());
    const main = await open('main', configured());
    await linkWindows([main, settings]);
    await shareCredentialStore([main, settings]);
    await deepLink(main, await browserSignIn(await startSignIn(settings)));
    await toast(main, 'Mirel Identity Verified');
    return { settings, main };
  }

  it('an access token about to expire is refreshed once before it is used, and the new one is kept', async () => {
    // Main alone, with a sign-in waiting as Settings would have left it.
    const main = await open('main', configured());
    const verifier = 'v'.repeat(43);
    await main.evaluate((v) => (window.__FAKE_CORE__!.secrets.backend_pkce_verifier = JSON.stringify({ verifier: v, startedAt: Date.now() })), verifier);
    const challenge = createHash('sha256').update(verifier).digest('base64url');
    const q = new URLSearchParams({ provider: 'google', redirect_to: `${backend.url}/__fake/site/en/auth/success`, code_challenge: challenge, code_challenge_method: 's256' });
    backend.state.mode.shortOnce = true;
    await deepLink(main, await browserSignIn(`${backend.url}/auth/v1/authorize?${q}`));
    await toast(main, 'Mirel Identity Verified');
    await main.evaluate(() => window.__FAKE_CORE__!.scriptAi('translate_text', JSON.stringify({ translation: 'Bonjour', detected_source_lang: 'English', hazard_level: 'safe', hazard_reason: '', keywords: [] })));
    await main.locator('textarea').first().fill('hello');
    await main.locator('textarea').first().press('Enter');
    await main.locator('[data-translation]').waitFor();
    const sent = (await calls(main, 'translate_text'))[0].args.sessionToken as string;
    const after = JSON.parse((await secrets(main)).backend_session);
    // The 30 s token of the sign-in was replaced by a fresh one, for the same user.
    const claims = JSON.parse(Buffer.from(sent.split('.')[1], 'base64url').toString('utf8'));
    expect(claims.exp - Date.now() / 1000).toBeGreaterThan(3000);
    expect(claims.sub).toBe(after.user.id);
    expect(sent).toBe(after.access_token);
    expect(tokenRequests().filter((r) => r.query === '?grant_type=refresh_token')).toHaveLength(1);
  });

  it('signing out without the backend still signs out here', async () => {
    const { settings } = await signedIn();
    await settings.locator('[data-account-name]').waitFor();
    await settings.route('**/auth/v1/logout**', (route) => route.abort('internetdisconnected'));
    await settings.locator('[data-sign-out]').click();
    await toast(settings, 'Signed out successfully');
    expect(await secrets(settings)).toEqual({});
    await settings.locator('[data-sign-in]').waitFor();
  });
});


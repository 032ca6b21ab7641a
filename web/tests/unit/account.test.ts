import { createHash } from 'node:crypto';
import { describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

let core: FakeCore;

async function modules(options: Parameters<typeof installFakeCore>[0] = {}) {
  vi.resetModules();
  core = installFakeCore(options);
  return {
    config: await import('../../src/backend-config'),
    account: await import('../../src/store/account'),
    client: await import('../../src/store/backend-client'),
    support: await import('../../src/store/support'),
    app: await import('../../src/store/app-store'),
    logs: await import('../../src/lib/log-buffer'),
  };
}

const BACKEND = { url: 'https://api.example.test', publicKey: 'anon-key', siteUrl: 'https://qarn.example.test' };

describe('the backend the core hands over', () => {
  it.each([
    ['none', undefined, '', ''],
    ['a full one', BACKEND, 'https://api.example.test', 'anon-key'],
    ['a key without an address', { url: '', publicKey: 'k', siteUrl: '' }, '', ''],
    ['values of the wrong type', { url: 5, publicKey: ['k'] }, '', ''],
  ])('%s', async (_name, backend, url, key) => {
    const m = await modules({ backend: backend as never });
    expect([m.config.BACKEND_URL, m.config.BACKEND_ANON_KEY]).toEqual([url, key]);
    expect(m.client.isConfigured()).toBe(url !== '');
  });
});

describe('return links', () => {
  it.each([
    ['qarn://auth-callback#access_token=a&refresh_token=r', { access_token: 'a', refresh_token: 'r' }],
    ['qarn://auth-callback?access_token=a&refresh_token=r', { access_token: 'a', refresh_token: 'r' }],
    ['qarn://auth-callback?code=c1#code=c2#x', { code: 'c2' }],
    ['qarn://auth-callback?code=c1?more', { code: 'c1' }],
    ['qarn://auth-callback', null],
  ])('the parameters of %s', async (link, expected) => {
    const m = await modules();
    const params = m.account.linkParameters(link);
    expect(params ? Object.fromEntries(params) : null).toEqual(expected);
  });

  it.each([
    ['an empty link', ''],
    ['the program path of a second launch', '/usr/bin/qarn'],
    ['an access token without a refresh token', 'qarn://auth-callback#access_token=a'],
    ['a link without parameters', 'qarn://auth-callback'],
  ])('%s does nothing at all', async (_name, link) => {
    const m = await modules({ backend: BACKEND });
    await m.account.processDeepLink(link);
    await settle(core);
    expect(core.calls).toEqual([]);
    expect(m.app.store.toasts.value).toEqual([]);
  });

  it.each([
    ['an https address naming the return link', 'https://evil.example/?x=auth-callback&code=X'],
    ['another host', 'qarn://auth-callback.evil.example?code=X'],
    ['a user name before the host', 'qarn://auth-callback@evil.example?code=X'],
    ['a port', 'qarn://auth-callback:1?code=X'],
    ['another path', 'qarn://other/auth-callback?code=X'],
    ['another letter case', 'QARN://AUTH-CALLBACK?code=X'],
  ])('%s leaves the waiting sign-in alone', async (_name, link) => {
    const kept = JSON.stringify({ verifier: 'v', startedAt: Date.now() });
    const m = await modules({ backend: BACKEND, secrets: { backend_pkce_verifier: kept } });
    const fetch = vi.spyOn(globalThis, 'fetch');
    await m.account.processDeepLink(link);
    await settle(core);
    expect(fetch).not.toHaveBeenCalled();
    expect(core.secrets).toEqual({ backend_pkce_verifier: kept });
    expect(m.app.store.toasts.value).toEqual([]);
    fetch.mockRestore();
  });

  it('a code with no sign-in waiting is refused before anything is sent', async () => {
    const m = await modules({ backend: BACKEND });
    const fetch = vi.spyOn(globalThis, 'fetch');
    await m.account.processDeepLink('qarn://auth-callback?code=abc');
    expect(fetch).not.toHaveBeenCalled();
    expect(core.secrets).toEqual({});
    expect(m.app.store.toasts.value.map((t) => t.message)).toEqual([m.client.NOT_PENDING]);
    fetch.mockRestore();
  });

  it('a waiting sign-in older than its limit is not finished by a link', async () => {
    const m = await modules({ backend: BACKEND, secrets: { backend_pkce_verifier: JSON.stringify({ verifier: 'v', startedAt: Date.now() - m_limit() }) } });
    const fetch = vi.spyOn(globalThis, 'fetch');
    await m.account.processDeepLink('qarn://auth-callback?code=abc');
    expect(fetch).not.toHaveBeenCalled();
    expect(core.secrets).toEqual({});
    fetch.mockRestore();
  });
});

const m_limit = () => 15 * 60_000 + 1000;

describe('sign-in address', () => {
  it('carries the S256 challenge of the verifier it keeps in the credential store', async () => {
    const m = await modules({ backend: BACKEND });
    const url = new URL(await m.client.signInAddress('google', 'https://qarn.example.test/en/auth/success'));
    const kept = JSON.parse(core.secrets.backend_pkce_verifier) as { verifier: string };
    expect(kept.verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(url.searchParams.get('code_challenge')).toBe(await m.client.pkceChallenge(kept.verifier));
    expect(url.searchParams.get('code_challenge_method')).toBe('s256');
    expect(window.localStorage.length).toBe(0);
  });

  it('the challenge is the unpadded base64url SHA-256 of the verifier', async () => {
    const m = await modules();
    for (const verifier of ['a', 'dBjftJeZ4CVP-mJ92K9qz7SpDsLJpjBpxy4vLopHyA', '~'.repeat(128)]) {
      expect(await m.client.pkceChallenge(verifier)).toBe(createHash('sha256').update(verifier).digest('base64url'));
    }
  });

  it.each([
    ['a readable token', `x.${btoa(JSON.stringify({ sub: 'u1' })).replace(/=+$/, '')}.y`, 'u1'],
    ['no payload', 'abc', null],
    ['a payload that is not JSON', 'x.bm90IGpzb24.y', null],
  ])('the subject of %s', async (_name, token, sub) => {
    const m = await modules();
    expect(m.client.tokenSubject(token)).toBe(sub);
  });
});

describe('tickets', () => {
  const t = (id: string, createdAt: string) => ({ id, createdAt, type: 'Bug', messageExcerpt: id, githubIssueUrl: '' });
  it('sort by the time either timestamp form gives, newest first, unreadable ones last', async () => {
    const m = await modules();
    const sorted = m.support.sortTickets([
      t('iso-old', '2026-11-30T23:59:59.000Z'),
      t('bad', 'yesterday'),
      t('pg-new', '2026-12-01 10:00:00.123456+00'),
      t('pg-offset', '2026-12-01 11:30:00+02'),
      t('iso-mid', '2026-12-01T09:45:00Z'),
    ]);
    // 11:30+02 is 09:30 UTC: text order would put it first.
    expect(sorted.map((e) => e.id)).toEqual(['pg-new', 'iso-mid', 'pg-offset', 'iso-old', 'bad']);
  });

  it('a ticket both local and remote is listed once, with the remote values', async () => {
    const m = await modules();
    const merged = m.support.mergeTickets([t('T-1', '2026-12-01T10:00:00.000Z'), t('L-2', '2026-12-02T10:00:00.000Z')], [{ ...t('T-1', '2026-12-01 10:00:00+00'), messageExcerpt: 'remote' }]);
    expect(merged.map((e) => [e.id, e.messageExcerpt])).toEqual([['L-2', 'L-2'], ['T-1', 'remote']]);
  });

  it('signed out, only the local list is read', async () => {
    const m = await modules({ backend: BACKEND });
    core.tickets.push(t('L-1', '2026-12-01T10:00:00.000Z'));
    const fetch = vi.spyOn(globalThis, 'fetch');
    expect((await m.support.loadTickets(false)).map((e) => e.id)).toEqual(['L-1']);
    expect(fetch).not.toHaveBeenCalled();
    fetch.mockRestore();
  });
});

describe('feedback logs', () => {
  it.each([
    ['both empty', '', [], '=== Core logs ===\n(none)\n=== Frontend logs ===\n(none)'],
    [
      'both redacted',
      '  GET https://api.example.test/rest?x=1 Bearer abc.def\n',
      ['api_key=sk-1234567890 leaked'],
      /^=== Core logs ===\nGET \[url\] Bearer \[redacted\]\n=== Frontend logs ===\n\[.*Z\] WARN: api_key=\[redacted\] leaked$/,
    ],
  ])('%s', async (_name, coreLog, warnings, expected) => {
    // A fresh copy of every module: its log buffer is empty.
    const m = await modules({ recentLogs: coreLog });
    window.localStorage.clear();
    for (const w of warnings) m.logs.recordLogEntry('warn', [w]);
    const text = await m.support.collectFeedbackLogs();
    if (typeof expected === 'string') expect(text).toBe(expected);
    else expect(text).toMatch(expected);
  });

  it('without a backend the report fails with the configuration text and nothing is recorded', async () => {
    const m = await modules();
    const answer = await m.support.sendFeedback({ type: 'Idea', message: 'hi', attachLogs: false });
    expect(answer).toEqual({ success: false, error: 'Configuration Error: Supabase credentials not found.' });
    expect(core.tickets).toEqual([]);
  });
});

describe('without a user', () => {
  it('no settings upload is sent', async () => {
    const m = await modules({ backend: BACKEND });
    const fetch = vi.spyOn(globalThis, 'fetch');
    await m.account.syncSettingsToCloud({ target_lang: 'German' });
    expect(fetch).not.toHaveBeenCalled();
    fetch.mockRestore();
  });
});

describe('sign-out', () => {
  it('that cannot remove the kept session says so and keeps the user shown', async () => {
    const session = { access_token: 'a', refresh_token: 'r', expires_at: 0, user: { id: 'u1', email: 'ada@example.test' } };
    const m = await modules({ backend: BACKEND, secrets: { backend_session: JSON.stringify(session) } });
    m.app.store.user.value = session.user;
    vi.spyOn(globalThis, 'fetch').mockResolvedValue(new Response(null, { status: 204 }));
    core.fail('delete_secure_token', 'Secret Service: no keyring');
    await m.account.signOut();
    expect(m.app.store.toasts.value.map((t) => t.message)).toEqual(['Sign out failed: Secret Service: no keyring']);
    expect(m.app.store.user.value).toEqual(session.user);
    vi.restoreAllMocks();
  });

  it('whose backend call fails still signs out here', async () => {
    const session = { access_token: 'a', refresh_token: 'r', expires_at: 0, user: { id: 'u1' } };
    const m = await modules({ backend: BACKEND, secrets: { backend_session: JSON.stringify(session) } });
    m.app.store.user.value = session.user;
    vi.spyOn(globalThis, 'fetch').mockRejectedValue(new TypeError('Failed to fetch'));
    await m.account.signOut();
    expect(core.secrets).toEqual({});
    expect(m.app.store.user.value).toBeNull();
    expect(m.app.store.toasts.value.map((t) => t.message)).toEqual(['Signed out successfully']);
    expect(core.callsOf('clear_cached_user')).toHaveLength(1);
    vi.restoreAllMocks();
  });
});

describe('a refresh raced by another window', () => {
  const expired = { access_token: 'a1', refresh_token: 'r1', expires_at: 1, user: { id: 'u1' } };
  const winner = { access_token: 'a2', refresh_token: 'r2', expires_at: 4_000_000_000, user: { id: 'u1' } };
  it.each([
    ['the winner stored its session first', JSON.stringify(winner), 'a2'],
    ['nothing newer was stored', JSON.stringify(expired), 'a1'],
    ["another user's session was stored", JSON.stringify({ ...winner, user: { id: 'u2' } }), 'a1'],
  ])('%s', async (_name, storedDuringRefresh, token) => {
    const m = await modules({ backend: BACKEND, secrets: { backend_session: JSON.stringify(expired) } });
    // The other window's refresh used r1 while ours was on its way: ours is refused.
    vi.spyOn(globalThis, 'fetch').mockImplementation(async () => {
      core.secrets.backend_session = storedDuringRefresh;
      return new Response(JSON.stringify({ error_description: 'Invalid Refresh Token: Already Used' }), { status: 400 });
    });
    const session = await m.client.getSession();
    expect(session?.access_token).toBe(token);
    expect(core.secrets.backend_session).toBe(storedDuringRefresh);
    vi.restoreAllMocks();
  });
});

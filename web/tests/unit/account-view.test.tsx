// The settings page's sign-in while the main window takes the return link: a refused link ends
// the waiting at once and says why; a link that is not the return link leaves it waiting.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

const BACKEND = { url: 'https://api.example.test', publicKey: 'anon-key', siteUrl: 'https://qarn.example.test' };

let core: FakeCore;
let host: HTMLDivElement;

async function signInWaiting() {
  vi.resetModules();
  core = installFakeCore({ label: 'settings', backend: BACKEND });
  const account = await import('../../src/store/account');
  const client = await import('../../src/store/backend-client');
  const { Identity } = await import('../../src/views/settings/Account');
  host = document.createElement('div');
  document.body.appendChild(host);
  act(() => render(<Identity />, host));
  await settle(core);
  await act(async () => {
    (host.querySelector('[data-sign-in]') as HTMLButtonElement).click();
  });
  await settle(core);
  expect(button().textContent).toBe('Auth...');
  return { account, client };
}

const button = () => host.querySelector('[data-sign-in]') as HTMLButtonElement;
const refusal = () => host.querySelector('[data-sign-in-refused]')?.textContent ?? null;

afterEach(() => {
  render(null, host);
  host.remove();
  vi.restoreAllMocks();
});

describe('a sign-in waiting in settings', () => {
  it.each([
    ['a link with tokens instead of a code', 'qarn://auth-callback#access_token=a&refresh_token=r', () => 'This sign-in link was refused: it carries tokens instead of a sign-in code.'],
    ['a code the backend refuses', 'qarn://auth-callback?code=used', () => 'Session expired. Please sign in again.'],
  ])('ends at once with %s, says why and offers the sign-in again', async (_name, link, said) => {
    const { account } = await signInWaiting();
    vi.spyOn(globalThis, 'fetch').mockResolvedValue(
      new Response(JSON.stringify({ error: 'invalid_grant', error_description: 'invalid flow state, no valid flow state found' }), { status: 401 }),
    );
    await account.processDeepLink(link);
    await settle(core);
    expect(refusal()).toBe(said());
    expect(button().textContent).toBe('Continue with Google');
    expect(button().disabled).toBe(false);
    expect(core.emitted.filter((e) => e.event === account.AUTH_REFUSED_EVENT).map((e) => e.payload)).toEqual([{ message: said() }]);
    // The next sign-in starts clean.
    await act(async () => button().click());
    await settle(core);
    expect(button().textContent).toBe('Auth...');
    expect(refusal()).toBeNull();
  });

  it('ends with a link whose verifier an earlier use of a link took', async () => {
    const { account, client } = await signInWaiting();
    const fetch = vi.spyOn(globalThis, 'fetch');
    delete core.secrets.backend_pkce_verifier;
    await account.processDeepLink('qarn://auth-callback?code=c');
    await settle(core);
    expect(fetch).not.toHaveBeenCalled();
    expect(refusal()).toBe(client.NOT_PENDING);
    expect(button().textContent).toBe('Continue with Google');
  });

  it.each([
    ['another host', 'qarn://auth-callback.evil.example?code=X'],
    ['another scheme', 'https://evil.example/?x=auth-callback&code=X'],
    ['another path', 'qarn://other/auth-callback?code=X'],
    ['the program path of a second launch', '/usr/bin/qarn'],
  ])('is left waiting by a link of %s', async (_name, link) => {
    const { account } = await signInWaiting();
    const fetch = vi.spyOn(globalThis, 'fetch');
    await account.processDeepLink(link);
    await settle(core);
    expect(fetch).not.toHaveBeenCalled();
    expect(button().textContent).toBe('Auth...');
    expect(refusal()).toBeNull();
    expect(core.emitted.map((e) => e.event)).not.toContain(account.AUTH_REFUSED_EVENT);
  });
});

describe('settings without a waiting sign-in', () => {
  it('shows nothing for a refusal', async () => {
    vi.resetModules();
    core = installFakeCore({ label: 'settings', backend: BACKEND });
    const account = await import('../../src/store/account');
    const { Identity } = await import('../../src/views/settings/Account');
    host = document.createElement('div');
    document.body.appendChild(host);
    act(() => render(<Identity />, host));
    await settle(core);
    await account.processDeepLink('qarn://auth-callback?code=abc');
    await settle(core);
    expect(refusal()).toBeNull();
    expect(button().textContent).toBe('Continue with Google');
  });
});

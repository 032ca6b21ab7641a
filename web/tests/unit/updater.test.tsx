import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import {
  applyDownloadEvent,
  formatBytes,
  lineFor,
  titleFor,
  updateErrorText,
  type DownloadEvent,
  type Progress,
} from '../../src/views/updater/logic';
import { CommandFailure, readFailure } from '../../src/lib/failure';
import { createUpdater, type UpdaterDeps } from '../../src/views/updater/model';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

describe('updater texts', () => {
  it.each([
    [0, '0 B'],
    [1, '0 KB'],
    [512, '1 KB'],
    [1023, '1 KB'],
    [1536, '2 KB'],
    [1_048_575, '1024 KB'],
    [1_048_576, '1.0 MB'],
    [1_572_864, '1.5 MB'],
    [10 * 1_048_576 + 52_429, '10.1 MB'],
  ])('%i bytes are shown as %s', (bytes, shown) => {
    expect(formatBytes(bytes)).toBe(shown);
  });

  const long = 'x'.repeat(121);
  const NETWORK = 'Network error. Check your connection and try again.';
  const DENIED = 'Update server access denied. Try again later.';
  const MISSING = 'Update file not found on server. Try again later.';
  const SIGNATURE = 'Update signature verification failed. Contact support.';
  const MANIFEST = 'Update manifest is malformed. Try again later.';
  it.each<[string, unknown, string]>([
    // The core's texts of each kind, then the same kinds reworded or naming other kinds' words.
    ['network-down', new CommandFailure('Network error while fetching the update feed: error sending request', 'network-down'), NETWORK],
    ['network-down, reworded', new CommandFailure('the line went quiet', 'network-down'), NETWORK],
    ['access-denied', new CommandFailure('The update feed answered 403 Forbidden', 'access-denied'), DENIED],
    ['access-denied, naming a network', new CommandFailure('refused by the network gateway', 'access-denied'), DENIED],
    ['not-found', new CommandFailure('The update download failed: download: unexpected status 404 Not Found', 'not-found'), MISSING],
    ['not-found, reworded', new CommandFailure('nothing there', 'not-found'), MISSING],
    ['bad-signature', new CommandFailure('update signature does not verify: the archive is not the one that was signed', 'bad-signature'), SIGNATURE],
    ['bad-signature, naming 401 and JSON', new CommandFailure('key 401 in the JSON is foreign', 'bad-signature'), SIGNATURE],
    ['malformed-manifest', new CommandFailure('The update feed is not valid JSON', 'malformed-manifest'), MANIFEST],
    ['malformed-manifest, naming a signature', new CommandFailure('the feed lacks its signature', 'malformed-manifest'), MANIFEST],
    // The core's answer as JSON text, read as the bridge reads it.
    ['an answer of the core', readFailure('{"error":"The update feed answered 401 Unauthorized","kind":"access-denied"}'), DENIED],
    // Without one of these kinds the words decide nothing: the text is shown, cut at 120 characters.
    ['no kind, naming the network', 'Network error while fetching the update feed: error sending request', 'Network error while fetching the update feed: error sending request'],
    ['no kind, naming a signature', 'update signature does not verify', 'update signature does not verify'],
    ['another kind', new CommandFailure('The update feed answered 404, rate limited', 'rate-limited'), 'The update feed answered 404, rate limited'],
    ['an install refusal', 'The update archive is refused: entry "../x" leaves its folder', 'The update archive is refused: entry "../x" leaves its folder'],
    ['121 characters', long, 'x'.repeat(120) + '…'],
    ['121 characters of an unnamed kind', new CommandFailure(long, 'unexplained'), 'x'.repeat(120) + '…'],
    ['120 characters', 'x'.repeat(120), 'x'.repeat(120)],
  ])('a failure: %s', (_what, failure, shown) => {
    expect(updateErrorText(failure)).toBe(shown);
  });

  it('titles and lines by state', () => {
    expect([titleFor('ready'), lineFor('ready', { version: '0.9.0' }, '0.8.2', '')]).toEqual(['New Discovery Ready', 'Version v0.9.0 · Ready to install']);
    expect(lineFor('ready', null, '', '')).toBe('New version available');
    expect([titleFor('upToDate'), lineFor('upToDate', null, '0.8.2', '')]).toEqual(["You're up to date", 'v0.8.2 is the latest version.']);
    expect(lineFor('upToDate', null, '', '')).toBe('Qarn is already at the latest version.');
    expect([titleFor('error'), lineFor('error', null, '', '')]).toEqual(['Update Failed', 'An unknown error occurred.']);
    expect([titleFor('relaunching'), lineFor('relaunching', null, '', '')]).toEqual(['Almost there!', 'Relaunching Qarn…']);
  });
});

describe('download progress', () => {
  const run = (events: DownloadEvent[]) => {
    let p: Progress = { percent: 0, downloaded: 0, total: 0 };
    const seen: Progress[] = [];
    for (const e of events) seen.push((p = applyDownloadEvent(p, e)));
    return seen;
  };

  it('adds the chunks up against the announced length, halves rounding upwards', () => {
    const seen = run([
      { event: 'Started', data: { contentLength: 200 } },
      { event: 'Progress', data: { chunkLength: 1 } },
      { event: 'Progress', data: { chunkLength: 98 } },
      { event: 'Progress', data: { chunkLength: 101 } },
      { event: 'Finished' },
    ]);
    expect(seen.map((p) => [p.downloaded, p.total, p.percent])).toEqual([
      [0, 200, 0],
      [1, 200, 1],
      [99, 200, 50],
      [200, 200, 100],
      [200, 200, 100],
    ]);
  });

  it('without an announced length stays at 0 % until the end', () => {
    const seen = run([{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 5000 } }, { event: 'Finished' }]);
    expect(seen.map((p) => [p.downloaded, p.total, p.percent])).toEqual([
      [0, 0, 0],
      [5000, 0, 0],
      [5000, 0, 100],
    ]);
  });
});

describe('the updater model', () => {
  function deps(over: Partial<UpdaterDeps> = {}) {
    const log: string[] = [];
    const d: UpdaterDeps = {
      appVersion: async () => '0.8.2',
      checkUpdate: async () => ({ version: '0.9.0' }),
      downloadAndInstall: async (_u, on) => {
        on({ event: 'Started', data: { contentLength: 10 } });
        on({ event: 'Progress', data: { chunkLength: 10 } });
        on({ event: 'Finished' });
      },
      relaunch: async () => void log.push('relaunch'),
      wait: async (ms) => void log.push(`wait ${ms}`),
      ...over,
    };
    return { d, log };
  }

  it('offers, downloads, installs and restarts', async () => {
    const { d, log } = deps();
    const u = createUpdater(d);
    const states: string[] = [];
    u.state.subscribe((s) => states.push(s));
    await u.start();
    expect(u.state.value).toBe('ready');
    await u.install();
    expect(states).toEqual(['checking', 'ready', 'downloading', 'installing', 'relaunching']);
    expect(log).toEqual(['wait 800', 'wait 500', 'relaunch']);
    expect(u.progress.value).toEqual({ percent: 100, downloaded: 10, total: 10 });
  });

  it('a check while a download runs is ignored, and the download still ends', async () => {
    let finish!: () => void;
    const checks: number[] = [];
    const { d } = deps({
      checkUpdate: async () => (checks.push(1), { version: '0.9.0' }),
      downloadAndInstall: (_u, on) => {
        on({ event: 'Started', data: { contentLength: 100 } });
        on({ event: 'Progress', data: { chunkLength: 40 } });
        return new Promise<void>((ok) => (finish = ok));
      },
    });
    const u = createUpdater(d);
    await u.start();
    const install = u.install();
    expect(u.state.value).toBe('downloading');
    await u.check();
    expect(checks).toHaveLength(1);
    expect(u.state.value).toBe('downloading');
    expect(u.progress.value.percent).toBe(40);
    finish();
    await install;
    expect(u.state.value).toBe('relaunching');
  });

  it('every failure ends in the error state with its text, and Retry starts over', async () => {
    let fail = true;
    const { d } = deps({
      checkUpdate: async () => {
        if (fail) throw new CommandFailure('error sending request: connect refused', 'network-down');
        return null;
      },
    });
    const u = createUpdater(d);
    await u.start();
    expect([u.state.value, u.errorText.value]).toEqual(['error', 'Network error. Check your connection and try again.']);
    fail = false;
    await u.check();
    expect([u.state.value, u.errorText.value]).toEqual(['upToDate', '']);

    const failing = deps({ downloadAndInstall: async () => Promise.reject(new CommandFailure('update signature does not verify', 'bad-signature')) });
    const v = createUpdater(failing.d);
    await v.start();
    await v.install();
    expect([v.state.value, v.errorText.value]).toEqual(['error', 'Update signature verification failed. Contact support.']);
    expect(failing.log).toEqual([]);
  });
});

describe('the updater view against the fake core', () => {
  let core: FakeCore;
  let host: HTMLDivElement;

  afterEach(() => {
    render(null, host);
    host.remove();
  });

  it('checks on opening and again on "trigger-update-check", and Escape closes it', async () => {
    core = installFakeCore({ label: 'updater', version: '0.8.2' });
    const { default: UpdaterView } = await import('../../src/views/updater');
    host = document.createElement('div');
    document.body.appendChild(host);
    act(() => render(<UpdaterView />, host));
    await settle(core);
    expect(host.querySelector('[data-title]')!.textContent).toBe("You're up to date");
    expect(host.querySelector('[data-line]')!.textContent).toBe('v0.8.2 is the latest version.');
    core.updateAvailable = { version: '0.9.0', currentVersion: '0.8.2' };
    core.emit('trigger-update-check');
    await settle(core);
    expect(core.callsOf('plugin:updater|check')).toHaveLength(2);
    expect(host.querySelector('[data-line]')!.textContent).toBe('Version v0.9.0 · Ready to install');
    await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    await settle(core);
    expect(core.callsOf('close_window')).toHaveLength(1);
  });
});

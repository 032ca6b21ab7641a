import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke } from '../../src/bridge';
import { allLanguages, matchingLanguages } from '../../src/lib/languages';
import { flyoutRect, openFlyout, type FlyoutAnchor } from '../../src/services/flyout';
import { languageListAnchor } from '../../src/components/LanguagePicker';
import FlyoutView from '../../src/views/flyout';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

let core: FakeCore;

describe('flyout geometry', () => {
  const cases: Array<[string, FlyoutAnchor, number, { x: number; y: number }, ReturnType<typeof flyoutRect>]> = [
    ['ghost list at 1.25', { clientX: 10, clientY: 20, width: 190, height: 300 }, 1.25, { x: 100, y: 50 }, { x: 113, y: 75, width: 238, height: 375 }],
    ['scale 1', { clientX: 5, clientY: 6, width: 170, height: 140 }, 1, { x: 0, y: 0 }, { x: 5, y: 6, width: 170, height: 140 }],
    ['above: bottom edge at the anchor', { clientX: 0, clientY: 100, width: 176, height: 86, placement: 'above' }, 2, { x: 0, y: 0 }, { x: 0, y: 28, width: 352, height: 172 }],
    ['halves round up', { clientX: 0.5, clientY: 1.5, width: 1, height: 1 }, 1, { x: 0, y: 0 }, { x: 1, y: 2, width: 1, height: 1 }],
  ];
  it.each(cases)('%s', (_n, anchor, scale, outer, expected) => {
    expect(flyoutRect(anchor, scale, outer)).toEqual(expected);
  });

  const chips: Array<[string, 'ghost' | 'settings', number, FlyoutAnchor]> = [
    ['ghost: right edges line up', 'ghost', 60, { clientX: 300 - 190, clientY: 44, width: 190, height: 300 }],
    ['settings: at least 190 wide', 'settings', 120, { clientX: 180, clientY: 44, width: 190, height: 300 }],
    ['settings: as wide as the chip', 'settings', 260, { clientX: 40, clientY: 44, width: 260, height: 300 }],
  ];
  it.each(chips)('%s', (_n, variant, width, expected) => {
    const rect = { left: 300 - width, right: 300, bottom: 40, width };
    expect(languageListAnchor(rect, variant)).toEqual(expected);
  });
});

describe('openFlyout', () => {
  beforeEach(() => {
    core = installFakeCore({ scaleFactor: 1.25, outerPosition: { x: 100, y: 50 } });
  });

  const lastReqId = () => (core.callsOf('show_flyout').at(-1)!.args.payload as { reqId: string }).reqId;
  // openFlyout asks for the geometry first, so its show_flyout comes a few answers later.
  const shown = (n: number) => vi.waitFor(() => expect(core.callsOf('show_flyout')).toHaveLength(n));

  it('shows the flyout with the payload and its reqId, and yields the matching answer', async () => {
    const answer = openFlyout({ clientX: 10, clientY: 20, width: 190, height: 300 }, { kind: 'language-list', current: 'French', recent: [] });
    await shown(1);
    await settle(core);
    const call = core.callsOf('show_flyout')[0].args;
    expect(call).toMatchObject({ x: 113, y: 75, width: 238, height: 375, payload: { kind: 'language-list', current: 'French', recent: [] } });
    expect(Object.keys(call.payload as object)).toEqual(['kind', 'current', 'recent', 'reqId']);
    core.emit('flyout-select', { reqId: 'someone-else', value: 'German' });
    core.emit('flyout-select', { reqId: lastReqId(), value: 'Spanish' });
    await expect(answer).resolves.toBe('Spanish');
  });

  it('any flyout-closed ends every waiting request with null', async () => {
    const first = openFlyout({ clientX: 0, clientY: 0, width: 10, height: 10 }, { kind: 'menu', items: [] });
    await shown(1);
    const firstId = lastReqId();
    const second = openFlyout({ clientX: 0, clientY: 0, width: 10, height: 10 }, { kind: 'menu', items: [] });
    await shown(2);
    await settle(core);
    expect(lastReqId()).not.toBe(firstId);
    core.emit('flyout-select', { reqId: lastReqId(), value: 'copy' });
    core.emit('flyout-closed', null);
    await expect(second).resolves.toBe('copy');
    await expect(first).resolves.toBeNull();
  });

  it('fails before listening when show_flyout fails', async () => {
    core.fail('show_flyout', 'create window \'flyout\': no display');
    await expect(openFlyout({ clientX: 0, clientY: 0, width: 1, height: 1 }, { kind: 'tone-hint' })).rejects.toBe("create window 'flyout': no display");
  });
});

describe('FlyoutView', () => {
  let host: HTMLDivElement;
  beforeEach(async () => {
    core = installFakeCore({ label: 'flyout' });
    host = document.createElement('div');
    document.body.appendChild(host);
    act(() => render(<FlyoutView />, host));
    await settle(core);
  });
  afterEach(() => {
    render(null, host);
    host.remove();
  });

  async function show(payload: Record<string, unknown>) {
    core.emit('flyout-content', { ...payload, reqId: 'r1' });
    await act(async () => {
      await settle(core);
    });
  }
  const texts = (sel: string) => [...host.querySelectorAll(sel)].map((e) => e.textContent);
  async function search(text: string) {
    const input = host.querySelector('input')!;
    input.value = text;
    await act(async () => {
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
  }
  const answers = () => core.emitted.filter((e) => e.event === 'flyout-select').map((e) => e.payload);

  it('draws nothing without a payload', () => {
    expect(host.querySelector('[data-view="flyout"]')!.children).toHaveLength(0);
  });

  it('takes a payload sent before it listened', async () => {
    render(null, host);
    await invoke('show_flyout', { x: 0, y: 0, width: 1, height: 1, payload: { kind: 'tone-hint', reqId: 'early' } });
    await settle(core);
    act(() => render(<FlyoutView />, host));
    await act(async () => {
      await settle(core);
    });
    expect(host.textContent).toContain('Set your custom tone in Settings');
  });

  it('the language list: recent, all, search, no results; a click answers and hides', async () => {
    await show({ kind: 'language-list', current: 'French', recent: ['Klingon', 'French'] });
    const headings = () => texts('.fly-head');
    expect(headings()).toEqual(['Recent', 'All']);
    expect(texts('[data-lang]')).toEqual(['Klingon', 'French', ...allLanguages]);
    expect(host.querySelectorAll('[data-lang="French"].on')).toHaveLength(2);
    await search('FREN');
    expect(texts('[data-lang]')).toEqual(['French']);
    expect(headings()).toEqual([]);
    await search('zzz');
    expect(texts('[data-lang]')).toEqual([]);
    expect(host.textContent).toContain('No results');
    await search('ger');
    (host.querySelector('[data-lang="German"]') as HTMLButtonElement).click();
    await settle(core);
    expect(answers()).toEqual([{ reqId: 'r1', value: 'German' }]);
    expect(core.callsOf('hide_flyout')).toHaveLength(1);
  });

  // The search box takes typing at once, whether the list came as an event or was pending at start.
  it.each(['event', 'pending at start'])('the search box has the focus when a list arrives: %s', async (way) => {
    const list = { kind: 'language-list', current: 'French', recent: [] };
    if (way === 'event') await show(list);
    else {
      render(null, host);
      await invoke('show_flyout', { x: 0, y: 0, width: 1, height: 1, payload: { ...list, reqId: 'early' } });
      await settle(core);
      act(() => render(<FlyoutView />, host));
      await act(async () => {
        await settle(core);
      });
    }
    expect(document.activeElement).toBe(host.querySelector('input[placeholder="Search..."]'));
    // A second list while the first is shown takes the focus back from wherever it went.
    (document.activeElement as HTMLElement).blur();
    await show({ ...list, current: 'German' });
    expect(document.activeElement).toBe(host.querySelector('input'));
  });

  // Enter takes the only name the search leaves; with several or none it does nothing.
  it.each([
    ['FREN', [{ reqId: 'r1', value: 'French' }]],
    ['e', []],
    ['zzz', []],
  ])('Enter in the search for %s', async (text, expected) => {
    await show({ kind: 'language-list', current: 'German', recent: [] });
    await search(text);
    await act(async () => {
      host.querySelector('input')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await settle(core);
    expect(answers()).toEqual(expected);
  });

  it('a new payload empties the search', async () => {
    await show({ kind: 'language-list', current: 'French', recent: [] });
    await search('ger');
    await show({ kind: 'language-list', current: 'German', recent: [] });
    expect(host.querySelector('input')!.value).toBe('');
  });

  it('a menu with two items and showSettings has three rows, the last Settings', async () => {
    await show({ kind: 'menu', items: [{ label: 'Copy', icon: 'copy', action: 'copy' }, { label: 'Paste', icon: 'paste', action: 'paste' }], showSettings: true });
    expect(texts('[data-action]')).toEqual(['Copy', 'Paste', 'Settings']);
    (host.querySelector('[data-action="settings"]') as HTMLButtonElement).click();
    await settle(core);
    expect(answers()).toEqual([{ reqId: 'r1', value: 'settings' }]);
  });

  it.each(['tone-hint', 'something-else'])('kind %s shows the tone hint answering open-settings', async (kind) => {
    await show({ kind });
    expect(host.textContent).toContain('Set your custom tone in Settings');
    (host.querySelector('button') as HTMLButtonElement).click();
    await settle(core);
    expect(answers()).toEqual([{ reqId: 'r1', value: 'open-settings' }]);
  });

  it('Escape hides the flyout without an answer', async () => {
    await show({ kind: 'menu', items: [] });
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await settle(core);
    expect(core.callsOf('hide_flyout')).toHaveLength(1);
    expect(answers()).toEqual([]);
  });
});

it('the language list has 130 names, without Auto', () => {
  expect(allLanguages).toHaveLength(130);
  expect(new Set(allLanguages).size).toBe(130);
  expect(allLanguages).not.toContain('Auto');
  expect(matchingLanguages('')).toHaveLength(130);
});

import { describe, expect, it } from 'vitest';
import { CommandFailure, currentWindowLabel, emit, invoke, listen, readFailure } from '../../src/bridge';
import { installFakeCore } from './setup-fake-core';

const tick = () => new Promise((r) => setTimeout(r, 5));

describe('bridge over the desktop protocol', () => {
  it('invoke resolves with the answer and rejects with the plain error text', async () => {
    const core = installFakeCore();
    await expect(invoke('get_target_lang')).resolves.toBe('French');
    await expect(invoke('no_such_command')).rejects.toBe('Command no_such_command not found');
    core.failNext('get_target_lang', 'Failed to persist target: disk full');
    await expect(invoke('get_target_lang')).rejects.toBe('Failed to persist target: disk full');
    expect(core.callsOf('get_target_lang')).toHaveLength(2);
  });

  it('a failure reads as the core wrote it, its kind beside the text where it names one', () => {
    const wire = (doc: unknown) => JSON.stringify(doc);
    const cases: Array<[string, unknown, string, string | null, string[]]> = [
      ['the core, with a kind', wire({ error: 'late', kind: 'no-answer' }), 'late', 'no-answer', []],
      ['the core, with rows', wire({ error: 'held', kind: 'shortcut-refused', subjects: ['snipe', 3] }), 'held', 'shortcut-refused', ['snipe']],
      ['as the desktop hands it over, an Error', new Error(wire({ error: 'late', kind: 'no-answer' })), 'late', 'no-answer', []],
      ['the core, without a kind', wire({ error: 'Command x not found' }), 'Command x not found', null, []],
      ['a kind this page does not know', wire({ error: 'odd', kind: 'later-kind' }), 'odd', null, []],
      ['an older core: the plain text', 'The service did not answer in time. Please try again shortly.', 'The service did not answer in time. Please try again shortly.', null, []],
      ['a plain text with a brace', '{not json', '{not json', null, []],
      ['JSON that is no failure', wire({ message: 'x' }), wire({ message: 'x' }), null, []],
    ];
    for (const [what, reason, text, kind, subjects] of cases) {
      const got = readFailure(reason);
      expect(String(got), what).toBe(text);
      if (kind === null) {
        expect(got, what).toBe(text);
      } else {
        expect(got, what).toBeInstanceOf(CommandFailure);
        expect((got as CommandFailure).kind, what).toBe(kind);
        expect((got as CommandFailure).subjects, what).toEqual(subjects);
        expect((got as CommandFailure).message, what).toBe(text);
        expect('Failed: ' + got, what).toBe('Failed: ' + text);
      }
    }
  });

  it('invoke rejects with the kind where the core names one', async () => {
    const core = installFakeCore();
    core.failNext('get_target_lang', JSON.stringify({ error: 'held', kind: 'shortcut-refused', subjects: ['summon'] }));
    const failed = await invoke('get_target_lang').catch((e: unknown) => e);
    expect(failed).toBeInstanceOf(CommandFailure);
    expect(String(failed)).toBe('held');
    core.failNext('get_target_lang', JSON.stringify({ error: 'plain' }));
    await expect(invoke('get_target_lang')).rejects.toBe('plain');
  });

  it('an answer travels as its JSON text and arrives as the same value', async () => {
    const hostile = '"); window.__pwned = 1; ("<img src=x onerror=alert(1)>';
    const values: Array<[string, unknown]> = [
      ['null', null],
      ['a string', 'French'],
      ['a string that reads as JSON', '{"a":1}'],
      ['a hostile string', hostile],
      ['text beyond the basic plane and a line separator', 'é 日本 \u{1F600} \u2028 \u0000'],
      ['numbers', [0, -1.5, 1e21, 2 ** 53]],
      ['booleans', [true, false]],
      ['an empty object and array', [{}, []]],
      ['entries as History gets them', [{ id: 'a', keywords: [{ word: 'k', definition: hostile }], n: 3 }]],
    ];
    const sent: unknown[] = [];
    let answer = '';
    window.webkit = {
      messageHandlers: {
        invoke: {
          postMessage: (m) => {
            sent.push(m);
            return Promise.resolve(answer);
          },
        },
      },
    };
    for (const [what, value] of values) {
      answer = JSON.stringify(value);
      await expect(invoke('get_local_history'), what).resolves.toEqual(value);
    }
    expect(sent).toHaveLength(values.length);
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
    // An answer that is not JSON text is refused plainly, never handed on as it came.
    for (const bad of [undefined, null, 42, { a: 1 }, '', '{"a":', 'undefined']) {
      window.webkit.messageHandlers!.invoke!.postMessage = () => Promise.resolve(bad);
      await expect(invoke('get_local_history'), String(bad)).rejects.toBe('The answer to get_local_history could not be read');
    }
  });

  it('rejects when no core is attached', async () => {
    const saved = window.webkit;
    window.webkit = undefined;
    try {
      await expect(invoke('get_target_lang')).rejects.toBe('native bridge unavailable');
    } finally {
      window.webkit = saved;
    }
  });

  it('a hostile payload arrives as data and runs nothing', async () => {
    const core = installFakeCore();
    const hostile = '"); window.__pwned = 1; ("<img src=x onerror=alert(1)>';
    const heard: unknown[] = [];
    const unlisten = await listen('settings-update', (e) => heard.push(e));
    core.emit('settings-update', hostile);
    await tick();
    expect(heard).toEqual([{ event: 'settings-update', id: expect.any(Number), payload: hostile }]);
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
    unlisten();
    core.emit('settings-update', 'again');
    await tick();
    expect(heard).toHaveLength(1);
  });

  it('emit goes through the event plug-in and comes back to the sender', async () => {
    const core = installFakeCore();
    const heard: unknown[] = [];
    await listen('history-updated', (e) => heard.push(e.payload));
    await emit('history-updated', { id: 'a1' });
    await tick();
    expect(core.callsOf('plugin:event|emit')).toEqual([{ cmd: 'plugin:event|emit', args: { event: 'history-updated', payload: { id: 'a1' } } }]);
    expect(heard).toEqual([{ id: 'a1' }]);
  });

  it('a throwing listener does not stop the others', async () => {
    const core = installFakeCore();
    const heard: string[] = [];
    await listen('tone-update', () => {
      throw new Error('broken listener');
    });
    await listen('tone-update', (e) => heard.push(String(e.payload)));
    core.emit('tone-update', 'formal');
    await tick();
    expect(heard).toEqual(['formal']);
  });

  it('reads the window label set at document start', () => {
    installFakeCore({ label: 'settings' });
    expect(currentWindowLabel()).toBe('settings');
    window.__QARN__ = {};
    expect(() => currentWindowLabel()).toThrow();
  });
});

import { describe, expect, it } from 'vitest';
import { currentWindowLabel, emit, invoke, listen } from '../../src/bridge';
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

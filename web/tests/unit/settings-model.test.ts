import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

// The settings window's own state without its components.
let core: FakeCore;
let app: typeof import('../../src/store/app-store');
let model: typeof import('../../src/views/settings/model');

beforeEach(async () => {
  vi.resetModules();
  core = installFakeCore({ label: 'settings' });
  app = await import('../../src/store/app-store');
  model = await import('../../src/views/settings/model');
});

describe('the settings model', () => {
  it('reads the version and the startup switch once started', async () => {
    const m = model.createSettingsView();
    expect(m.autostart.busy.value).toBe(true);
    const stop = m.start();
    await settle(core);
    expect(m.autostart.busy.value).toBe(false);
    expect(m.version.value).not.toBe('');
    await m.toggleAutostart();
    expect(core.callsOf('plugin:autostart|enable')).toHaveLength(1);
    expect(m.autostart.busy.value).toBe(false);
    stop();
  });

  it('keeps the acceleration the window started with, for the restart banner', async () => {
    const m = model.createSettingsView();
    app.store.hardwareAcceleration.value = true;
    m.toggleAcceleration();
    await settle(core);
    expect(m.baseline.value).toBe(true);
    m.toggleAcceleration();
    await settle(core);
    expect(m.baseline.value).toBe(true);
    expect(app.store.hardwareAcceleration.value).toBe(true);
  });

  it('shows the saved badge for 2 s after a first choice of target', async () => {
    vi.useFakeTimers();
    try {
      const m = model.createSettingsView();
      m.chooseTargetLang('German');
      expect(m.savedBadge.value).toBe(true);
      vi.advanceTimersByTime(1000);
      m.chooseTargetLang('Spanish');
      vi.advanceTimersByTime(1001);
      expect(m.savedBadge.value).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});

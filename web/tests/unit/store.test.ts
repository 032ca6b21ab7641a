import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { characterBudget, cutToBudget } from '../../src/lib/ai';
import { aiCommandArguments } from '../../src/services/ai';
import { backendAccessToken, setAccessTokenReader } from '../../src/store/session-token';
import { FEATURE_DEFAULTS, addToast, removeToast, store } from '../../src/store/app-store';
import { checkForUpdates, featuresFrom, initSettings } from '../../src/store/settings-loader';
import { installFakeCore } from './setup-fake-core';

describe('toasts', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    store.toasts.value = [];
  });
  afterEach(() => vi.useRealTimers());

  it('keeps at most two, the oldest dropping at once', () => {
    addToast('one');
    addToast('two', 'success');
    addToast('three', 'error');
    expect(store.toasts.value.map((t) => [t.message, t.type])).toEqual([
      ['two', 'success'],
      ['three', 'error'],
    ]);
  });

  it('removes each toast 5 s after it was added', () => {
    addToast('first');
    vi.advanceTimersByTime(2000);
    addToast('second', 'warning');
    vi.advanceTimersByTime(2999);
    expect(store.toasts.value.map((t) => t.message)).toEqual(['first', 'second']);
    vi.advanceTimersByTime(1);
    expect(store.toasts.value.map((t) => t.message)).toEqual(['second']);
    vi.advanceTimersByTime(2000);
    expect(store.toasts.value).toEqual([]);
  });

  it('never shows a run of an own key the page holds, masked or re-cased', () => {
    store.byokKeys.value = { mistral: 'a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6' };
    addToast('Mistral API Error (401 Unauthorized): key A1B2C3D4E5F6G7H8I9J0K1L2M3N4**** refused', 'error');
    store.byokKeys.value = {};
    expect(store.toasts.value.map((t) => t.message)).toEqual(['Mistral API Error (401 Unauthorized): key [redacted]**** refused']);
  });

  it('removeToast closes one toast early', () => {
    const id = addToast('closing');
    addToast('staying');
    removeToast(id);
    expect(store.toasts.value.map((t) => t.message)).toEqual(['staying']);
  });
});

describe('own-key features', () => {
  const cases: Array<[string, string, boolean, Record<string, boolean>]> = [
    ['empty text', '', false, { ...FEATURE_DEFAULTS }],
    ['empty text, older insight switch', '', true, { translation: true, insight: true, suggest: true, lookup: false }],
    ['translation cannot be off', '{"translation":false,"lookup":true}', false, { translation: true, insight: false, suggest: false, lookup: true }],
    ['unparsable text', '{oops', true, { ...FEATURE_DEFAULTS }],
  ];
  it.each(cases)('%s', (_n, text, forInsights, expected) => {
    expect(featuresFrom(text, forInsights)).toEqual(expected);
  });
});

describe('aiCommandArguments', () => {
  beforeEach(() => {
    store.byokEnabled.value = false;
    store.byokFeatures.value = { ...FEATURE_DEFAULTS };
    store.byokProvider.value = 'groq';
    store.byokKeys.value = { groq: 'gsk-test' };
    store.byokModels.value = {};
    store.translationTone.value = 'natural';
    store.customPrompt.value = '';
    store.insightLang.value = 'English';
  });

  it('orders the keys as the commands expect', () => {
    expect(Object.keys(aiCommandArguments('insight'))).toEqual([
      'supabaseUrl',
      'supabaseAnonKey',
      'insightLang',
      'tone',
      'customPrompt',
      'byokEnabled',
      'byokProvider',
      'byokApiKey',
      'byokModel',
    ]);
  });

  const cases: Array<[string, () => void, 'insight' | 'suggest', string | undefined, Partial<ReturnType<typeof aiCommandArguments>>]> = [
    ['natural tone is null', () => undefined, 'insight', undefined, { tone: null, customPrompt: null, byokEnabled: null, byokApiKey: null }],
    ['given tone wins', () => undefined, 'suggest', 'formal', { tone: 'formal' }],
    ['custom tone sends the prompt', () => (store.customPrompt.value = 'like a pirate'), 'insight', 'custom', { tone: null, customPrompt: 'like a pirate' }],
    ['custom tone without text', () => undefined, 'insight', 'custom', { tone: null, customPrompt: null }],
    ['own keys off for a feature not chosen', () => (store.byokEnabled.value = true), 'insight', undefined, { byokEnabled: null, byokProvider: null }],
    [
      'own keys for a chosen feature',
      () => {
        store.byokEnabled.value = true;
        store.byokFeatures.value = { ...FEATURE_DEFAULTS, suggest: true };
      },
      'suggest',
      undefined,
      { byokEnabled: true, byokProvider: 'groq', byokApiKey: 'gsk-test', byokModel: '' },
    ],
  ];
  it.each(cases)('%s', (_n, arrange, feature, tone, expected) => {
    arrange();
    expect(aiCommandArguments(feature, tone)).toMatchObject(expected);
  });
});

describe('AI helpers', () => {
  it('cuts text to the character budget in UTF-16 units', () => {
    expect(characterBudget).toBe(50_000);
    expect(cutToBudget('x'.repeat(50_001))).toHaveLength(50_000);
    expect(cutToBudget('short')).toBe('short');
  });

  it('backendAccessToken falls back to guest', async () => {
    setAccessTokenReader(async () => null);
    await expect(backendAccessToken()).resolves.toBe('guest');
    setAccessTokenReader(async () => {
      throw new Error('storage broken');
    });
    await expect(backendAccessToken()).resolves.toBe('guest');
    setAccessTokenReader(async () => 'tok');
    await expect(backendAccessToken()).resolves.toBe('tok');
  });
});

describe('initSettings and the update check', () => {
  it('loads the core defaults once, keeping own keys in memory only', async () => {
    const core = installFakeCore({ secrets: { byok_api_key_gemini: 'AIza-secret' } });
    await Promise.all([initSettings(), initSettings()]);
    expect(store.targetLang.value).toBe('French');
    expect(store.insightLang.value).toBe('English');
    expect(store.isInitialized.value).toBe(true);
    expect(store.isLoading.value).toBe(false);
    expect(store.byokKeys.value.gemini).toBe('AIza-secret');
    expect(core.callsOf('get_target_lang')).toHaveLength(1);
    expect(JSON.stringify({ ...localStorage })).not.toContain('AIza-secret');
  });

  it('the silent check opens the updater only when an update exists', async () => {
    const core = installFakeCore();
    await checkForUpdates(true);
    expect(core.callsOf('open_updater')).toHaveLength(0);
    core.updateAvailable = { version: '9.9.9' };
    await checkForUpdates(true);
    expect(core.callsOf('open_updater')).toHaveLength(1);
  });

  it('the explicit check reports a failure as an error toast', async () => {
    const core = installFakeCore();
    store.toasts.value = [];
    core.fail('open_updater', 'updater offline');
    await checkForUpdates(false);
    expect(store.toasts.value.map((t) => [t.message, t.type])).toEqual([['Update check failed: updater offline', 'error']]);
  });
});

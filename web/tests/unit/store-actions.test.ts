import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

// Each test gets fresh store modules, so listeners and fields never leak between cases.
type Modules = {
  app: typeof import('../../src/store/app-store');
  actions: typeof import('../../src/store/actions');
  loader: typeof import('../../src/store/settings-loader');
};
let m: Modules;
let core: FakeCore;

async function fresh(options: Parameters<typeof installFakeCore>[0] = {}): Promise<void> {
  vi.resetModules();
  core = installFakeCore(options);
  m = {
    app: await import('../../src/store/app-store'),
    actions: await import('../../src/store/actions'),
    loader: await import('../../src/store/settings-loader'),
  };
}

const toasts = () => m.app.store.toasts.value.map((t) => [t.message, t.type]);

beforeEach(() => fresh());

describe('initSettings', () => {
  it('without stored settings takes the core defaults, not the initial values', async () => {
    expect([m.app.store.targetLang.value, m.app.store.insightLang.value, m.app.store.translationTone.value]).toEqual(['English', 'French', 'natural']);
    await m.loader.initSettings();
    const s = m.app.store;
    expect({
      target: s.targetLang.value,
      insight: s.insightLang.value,
      model: s.activeModel.value,
      shortcuts: [s.summonShortcut.value, s.snipeShortcut.value, s.translateScreenShortcut.value],
      last: s.lastSourceLang.value,
      history: s.history.value,
      hardwareId: s.hardwareId.value,
      init: [s.isInitialized.value, s._isInitializing.value, s.isLoading.value],
    }).toEqual({
      target: 'French',
      insight: 'English',
      model: 'gemini-3-flash-preview',
      shortcuts: ['Ctrl+Alt+Z', 'Ctrl+Alt+S', 'Ctrl+Alt+T'],
      last: null,
      history: [],
      hardwareId: 'fake-machine-id',
      init: [true, false, false],
    });
  });

  it('falls back per getter and reads own-key texts leniently', async () => {
    await fresh({
      settings: { byok_models: '{oops', byok_key_validated: '{"groq":true}', byok_features: '{"translation":false}', cached_user_name: 'Ana' },
      history: [{ id: 'a', source_text: 'x' }],
    });
    core.fail('get_target_lang', 'store: unreadable');
    core.fail('get_local_history', 'store: unreadable');
    await m.loader.initSettings();
    const s = m.app.store;
    expect([s.targetLang.value, s.history.value, s.byokModels.value, s.byokKeyValidated.value, s.byokFeatures.value.translation, s.userName.value]).toEqual([
      'French',
      [],
      {},
      { groq: true },
      true,
      'Ana',
    ]);
  });

  it('a failing machine identity leaves the store unloaded but stops loading', async () => {
    await fresh({ hardwareId: null });
    await m.loader.initSettings();
    const s = m.app.store;
    expect([s.isInitialized.value, s._isInitializing.value, s.isLoading.value, s.targetLang.value]).toEqual([false, false, false, 'English']);
  });

  const events: Array<[string, unknown, () => unknown, unknown]> = [
    ['settings-update', 'German', () => m.app.store.targetLang.value, 'German'],
    ['insight-lang-update', 'Italian', () => m.app.store.insightLang.value, 'Italian'],
    ['summon-shortcut-update', 'Ctrl+Alt+Q', () => m.app.store.summonShortcut.value, 'Ctrl+Alt+Q'],
    ['model-update', 'PRO', () => m.app.store.activeModel.value, 'PRO'],
    ['tone-update', 'formal', () => m.app.store.translationTone.value, 'formal'],
    ['custom-prompt-update', 'pirate', () => m.app.store.customPrompt.value, 'pirate'],
    ['keep-open-update', true, () => m.app.store.keepGhostOpen.value, true],
    ['hardware-acceleration-update', false, () => m.app.store.hardwareAcceleration.value, false],
    ['ghost-always-on-top-update', false, () => m.app.store.ghostAlwaysOnTop.value, false],
    ['byok-update', true, () => m.app.store.byokEnabled.value, true],
    ['ocr-high-precision-update', true, () => m.app.store.ocrHighPrecision.value, true],
    ['byok-provider-update', 'groq', () => m.app.store.byokProvider.value, 'groq'],
    ['byok-features-update', '{"lookup":true}', () => m.app.store.byokFeatures.value, { translation: true, insight: false, suggest: false, lookup: true }],
    ['byok-features-update', '', () => m.app.store.byokFeatures.value, { translation: true, insight: false, suggest: false, lookup: false }],
    ['byok-features-update', '{broken', () => m.app.store.byokFeatures.value.insight, false],
  ];
  it.each(events)('event %s %j', async (event, payload, read, expected) => {
    await m.loader.initSettings();
    core.emit(event, payload);
    await settle(core);
    expect(read()).toEqual(expected);
  });

  it('own keys switched on in another window bring that window\'s key and model here', async () => {
    await m.loader.initSettings();
    expect(m.app.store.byokKeys.value.groq).toBe('');
    // What the settings window saved; keys and models send no event of their own.
    core.secrets.byok_api_key_groq = 'gsk-from-settings';
    core.settings.byok_models = '{"groq":"llama"}';
    core.emit('byok-provider-update', 'groq');
    core.emit('byok-update', true);
    await settle(core);
    expect([m.app.store.byokProvider.value, m.app.store.byokEnabled.value, m.app.store.byokKeys.value.groq, m.app.store.byokModels.value]).toEqual(['groq', true, 'gsk-from-settings', { groq: 'llama' }]);
  });

  // Settings saves a new key (and model) for the provider in use; no event says so. Each own-key
  // request this window sends next carries them, not the ones it loaded at its start.
  const requests: Array<[string, string, () => Promise<unknown>]> = [
    ['translate', 'translate_text', async () => {
      const { translationActions } = await import('../../src/views/main/translate');
      const { createTranslatorState } = await import('../../src/views/main/state');
      await translationActions(createTranslatorState()).handleTranslate('The cat sleeps.');
    }],
    ['explain', 'explain_text', async () => (await import('../../src/services/insight')).requestExplanation('The cat sleeps.', 'French')],
    ['suggest', 'generate_suggestions', async () => (await import('../../src/services/insight')).requestSuggestions('The cat', 'Le chat', 'French')],
    ['look up', 'lookup_word', async () => (await import('../../src/services/insight')).requestLookup('cat', 'The cat', 'French', 'English')],
  ];
  it.each(requests)('%s: a key and model replaced in another window go with the next request', async (_n, cmd, send) => {
    await fresh({
      settings: {
        byok_enabled: true,
        byok_provider: 'groq',
        byok_models: '{"groq":"llama-old"}',
        byok_features: '{"translation":true,"insight":true,"suggest":true,"lookup":true}',
      },
      secrets: { byok_api_key_groq: 'gsk-leaked' },
    });
    await m.loader.initSettings();
    expect(m.app.store.byokKeys.value.groq).toBe('gsk-leaked');
    core.secrets.byok_api_key_groq = 'gsk-new';
    core.settings.byok_models = '{"groq":"llama-new"}';
    core.scriptAi(cmd, '{"translation":"Le chat dort.","explanation":"E","suggestions":[]}');
    await send().catch(() => undefined);
    expect(core.callsOf(cmd).map((c) => [c.args.byokApiKey, c.args.byokModel])).toEqual([['gsk-new', 'llama-new']]);
  });

  it('memory pressure shows the warning toast', async () => {
    await m.loader.initSettings();
    core.emit('system-memory-pressure', null);
    await settle(core);
    expect(toasts()).toEqual([['Low system memory — close other apps to keep Qarn stable.', 'warning']]);
  });

  it('history events add once, merge by id or created_at, and remove', async () => {
    await fresh({ history: [{ id: 'a', source_text: 'one' }, { created_at: 't2', source_text: 'two' }] });
    await m.loader.initSettings();
    core.emit('history-updated', { id: 'n', source_text: 'new' });
    core.emit('history-updated', { id: 'a', source_text: 'dup' });
    core.emit('history-entry-updated', { created_at: 't2', explanation: 'E' });
    await settle(core);
    expect(m.app.store.history.value).toEqual([
      { id: 'n', source_text: 'new' },
      { id: 'a', source_text: 'one' },
      { created_at: 't2', source_text: 'two', explanation: 'E' },
    ]);
    core.emit('history-removed', 'a');
    await settle(core);
    expect(m.app.store.history.value.map((e) => e.source_text)).toEqual(['new', 'two']);
  });
});

describe('setting actions', () => {
  const cases: Array<[string, () => Promise<void>, string, Record<string, unknown>, () => unknown, unknown]> = [
    ['setSourceLang', () => m.actions.setSourceLang('German'), 'save_source_lang', { lang: 'German' }, () => [m.app.store.sourceLang.value, m.app.store.lastSourceLang.value], ['German', 'German']],
    ['setSourceLang Auto keeps the last source', () => m.actions.setSourceLang('Auto'), 'save_source_lang', { lang: 'Auto' }, () => [m.app.store.sourceLang.value, m.app.store.lastSourceLang.value], ['Auto', null]],
    ['setTargetLang', () => m.actions.setTargetLang('German'), 'save_target_lang', { lang: 'German' }, () => [m.app.store.targetLang.value, m.app.store.recentTargetLangs.value], ['German', ['German', 'French', 'English']]],
    ['setInsightLang', () => m.actions.setInsightLang('Greek'), 'save_insight_lang', { lang: 'Greek' }, () => m.app.store.insightLang.value, 'Greek'],
    ['setScreenCaptureMode', () => m.actions.setScreenCaptureMode('work-area'), 'save_screen_capture_mode', { mode: 'work-area' }, () => m.app.store.screenCaptureMode.value, 'work-area'],
    ['setTranslationTone', () => m.actions.setTranslationTone('casual'), 'save_translation_tone', { tone: 'casual' }, () => m.app.store.translationTone.value, 'casual'],
    ['setCustomPrompt cuts to 300', () => m.actions.setCustomPrompt('x'.repeat(400)), 'save_custom_prompt', { prompt: 'x'.repeat(300) }, () => m.app.store.customPrompt.value.length, 300],
    ['setOcrHighPrecision', () => m.actions.setOcrHighPrecision(true), 'save_ocr_high_precision', { enabled: true }, () => m.app.store.ocrHighPrecision.value, true],
    ['setByokProvider', () => m.actions.setByokProvider('mistral'), 'save_byok_provider', { provider: 'mistral' }, () => m.app.store.byokProvider.value, 'mistral'],
    ['setByokModel', () => m.actions.setByokModel('groq', 'llama'), 'save_byok_models', { models: '{"groq":"llama"}' }, () => m.app.store.byokModels.value, { groq: 'llama' }],
    ['setByokFeature', () => m.actions.setByokFeature('lookup', true), 'save_byok_features', { features: '{"translation":true,"insight":false,"suggest":false,"lookup":true}' }, () => m.app.store.byokFeatures.value.lookup, true],
    ['setByokKeyValidated', () => m.actions.setByokKeyValidated('groq', true), 'save_byok_key_validated', { validated: '{"groq":true}' }, () => m.app.store.byokKeyValidated.value, { groq: true }],
  ];
  it.each(cases)('%s', async (_n, act, cmd, args, read, expected) => {
    await act();
    expect(core.callsOf(cmd).map((c) => c.args)).toEqual([args]);
    expect(read()).toEqual(expected);
    expect(toasts()).toEqual([]);
  });

  const failures: Array<[string, () => Promise<void>, string, () => unknown, unknown, string]> = [
    ['setTargetLang', () => m.actions.setTargetLang('German'), 'save_target_lang', () => m.app.store.targetLang.value, 'English', 'Failed to set language: '],
    ['setSourceLang', () => m.actions.setSourceLang('German'), 'save_source_lang', () => m.app.store.sourceLang.value, 'Auto', 'Failed to set source language: '],
    ['setTranslationTone', () => m.actions.setTranslationTone('formal'), 'save_translation_tone', () => m.app.store.translationTone.value, 'natural', 'Failed to set tone: '],
    ['setByokApiKey', () => m.actions.setByokApiKey('groq', 'gsk'), 'save_secure_token', () => m.app.store.byokKeys.value, {}, 'Failed to save API key: '],
    ['setKeepGhostOpen(true)', () => m.actions.setKeepGhostOpen(true), 'save_keep_open', () => m.app.store.keepGhostOpen.value, false, 'Failed to save window preference: '],
    ['setGhostAlwaysOnTop(false)', () => m.actions.setGhostAlwaysOnTop(false), 'save_ghost_always_on_top', () => m.app.store.ghostAlwaysOnTop.value, true, 'Failed to save window preference: '],
    ['setHardwareAcceleration(false)', () => m.actions.setHardwareAcceleration(false), 'save_hardware_acceleration', () => m.app.store.hardwareAcceleration.value, true, 'Failed to save hardware acceleration: '],
    ['setSummonShortcut', () => m.actions.setSummonShortcut('Ctrl+Q'), 'save_summon_shortcut', () => m.app.store.summonShortcut.value, 'Ctrl+Alt+Z', 'Shortcut error: '],
  ];
  it.each(failures)('a failing %s keeps the field and toasts the reason', async (_n, act, cmd, read, expected, prefix) => {
    core.fail(cmd, 'Failed to persist it: disk full');
    await act();
    expect(read()).toEqual(expected);
    expect(toasts()).toEqual([[prefix + 'Failed to persist it: disk full', 'error']]);
  });

  it('setCustomPrompt never cuts a surrogate pair in two', async () => {
    const text = 'x'.repeat(299) + '😀' + 'tail';
    await m.actions.setCustomPrompt(text);
    expect(core.callsOf('save_custom_prompt').map((c) => c.args.prompt)).toEqual(['x'.repeat(299)]);
    await m.actions.setCustomPrompt('x'.repeat(298) + '😀');
    expect(m.app.store.customPrompt.value).toBe('x'.repeat(298) + '😀');
  });

  it('saves of one setting reach the core in the order they were typed, the last one kept', async () => {
    core.holdNext('save_custom_prompt', 'first');
    const typed = ['p', 'pi', 'pir', 'pira', 'pirate'].map((t) => m.actions.setCustomPrompt(t));
    await settle(core);
    // Only the first save is out; the later ones wait for it instead of overtaking it.
    expect(core.callsOf('save_custom_prompt').map((c) => c.args.prompt)).toEqual(['p']);
    core.release('first');
    await Promise.all(typed);
    expect(core.callsOf('save_custom_prompt').map((c) => c.args.prompt)).toEqual(['p', 'pi', 'pir', 'pira', 'pirate']);
    expect([core.settings.custom_prompt, m.app.store.customPrompt.value]).toEqual(['pirate', 'pirate']);
  });

  it('maps of own-key settings built by overlapping saves keep every change', async () => {
    core.holdNext('save_byok_models', 'groq');
    const both = [m.actions.setByokModel('groq', 'llama'), m.actions.setByokModel('gemini', 'flash')];
    await settle(core);
    core.release('groq');
    await Promise.all(both);
    expect(core.settings.byok_models).toBe('{"groq":"llama","gemini":"flash"}');
  });

  it('a window option shows the new value before the core answers', async () => {
    const pending = m.actions.setKeepGhostOpen(true);
    expect(m.app.store.keepGhostOpen.value).toBe(true);
    await pending;
    expect(core.callsOf('save_keep_open').map((c) => c.args)).toEqual([{ enabled: true }]);
  });

  it.each([
    ['a letter key', 'Ctrl+Alt+Q', null, ['Ctrl+Alt+Q', 'Ctrl+Alt+X', 'Ctrl+Alt+T']],
    ['a digit', 'Ctrl+1', 'Shortcut error: Unsupported key: 1', ['Ctrl+Alt+Z', 'Ctrl+Alt+X', 'Ctrl+Alt+T']],
    ['modifiers only', 'Ctrl+Alt', 'Shortcut error: No key specified in shortcut', ['Ctrl+Alt+Z', 'Ctrl+Alt+X', 'Ctrl+Alt+T']],
  ])('a recorded shortcut with %s is registered before it is saved', async (_n, shortcut, toast, registered) => {
    await fresh({ settings: { snipe_shortcut: 'Ctrl+Alt+X' } });
    await m.loader.initSettings();
    await m.actions.disableShortcuts();
    await m.actions.setSummonShortcut(shortcut);
    await settle(core);
    const refused = toast !== null;
    expect(core.callsOf('update_shortcuts').map((c) => c.args)).toEqual([{ summon: shortcut, snipe: 'Ctrl+Alt+X', translateScreen: 'Ctrl+Alt+T' }]);
    expect(core.settings.summon_shortcut).toBe(refused ? 'Ctrl+Alt+Z' : shortcut);
    expect(m.app.store.summonShortcut.value).toBe(refused ? 'Ctrl+Alt+Z' : shortcut);
    // A refused one puts the stored shortcuts back, which the recorder had switched off.
    expect(core.registered).toEqual(registered);
    expect(toasts()).toEqual(refused ? [[toast, 'error']] : []);
  });

  it.each([
    [
      'another row refused, whatever its words',
      { error: 'Summon Ghost (Ctrl+Alt+Q) aside; Screen Snipe (Ctrl+Alt+X): held by another program', kind: 'shortcut-refused', subjects: ['snipe'] },
      true,
    ],
    ['this row refused', { error: 'Screen Snipe (Ctrl+Alt+X): held; Summon Ghost (Ctrl+Alt+Q): held', kind: 'shortcut-refused', subjects: ['snipe', 'summon'] }, false],
    ['a failure without a kind, naming only another row', 'Screen Snipe (Ctrl+Alt+X): held by another program', false],
  ])('a failed registration stops the save by the rows its kind names: %s', async (_n, answer, saved) => {
    await fresh({ settings: { snipe_shortcut: 'Ctrl+Alt+X' } });
    await m.loader.initSettings();
    core.failNext('update_shortcuts', typeof answer === 'string' ? answer : JSON.stringify(answer));
    await m.actions.setSummonShortcut('Ctrl+Alt+Q');
    await settle(core);
    expect(core.settings.summon_shortcut).toBe(saved ? 'Ctrl+Alt+Q' : 'Ctrl+Alt+Z');
    expect(m.app.store.summonShortcut.value).toBe(saved ? 'Ctrl+Alt+Q' : 'Ctrl+Alt+Z');
    // The text is shown as the core wrote it.
    const text = typeof answer === 'string' ? answer : answer.error;
    expect(toasts()).toEqual(saved ? [] : [['Shortcut error: ' + text, 'error']]);
  });

  it('a shortcut read back differently is saved once more', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const handler = window.webkit!.messageHandlers!.invoke!;
    const post = handler.postMessage.bind(handler);
    let first = true;
    handler.postMessage = (msg) => {
      if (msg.cmd === 'get_snipe_shortcut' && first) {
        first = false;
        return Promise.resolve(JSON.stringify('Ctrl+Alt+S'));
      }
      return post(msg);
    };
    await m.actions.setSnipeShortcut('Ctrl+Alt+P');
    expect(core.callsOf('save_snipe_shortcut').map((c) => c.args.shortcut)).toEqual(['Ctrl+Alt+P', 'Ctrl+Alt+P']);
    expect(warn.mock.calls[0][0]).toBe('Snipe shortcut save mismatch: expected "Ctrl+Alt+P", got "Ctrl+Alt+S". Retrying...');
    expect(m.app.store.snipeShortcut.value).toBe('Ctrl+Alt+P');
    warn.mockRestore();
  });

  it('setByokEnabled(true) without a saved model warns and invokes nothing', async () => {
    m.app.store.byokProvider.value = 'groq';
    m.app.store.byokKeys.value = { groq: 'gsk' };
    await m.actions.setByokEnabled(true);
    expect(core.callsOf('save_byok_enabled')).toEqual([]);
    expect(toasts()).toEqual([['Select a provider, enter your API key, and save a model before enabling BYOK.', 'warning']]);
    m.app.store.byokModels.value = { groq: 'llama' };
    await m.actions.setByokEnabled(true);
    expect(m.app.store.byokEnabled.value).toBe(true);
  });

  it('setByokFeature(translation, false) does nothing at all', async () => {
    await m.actions.setByokFeature('translation', false);
    expect(core.calls).toEqual([]);
  });

  it('setByokApiKey stores the key in the credential store only and marks it unchecked', async () => {
    m.app.store.byokKeyValidated.value = { groq: true, gemini: true };
    await m.actions.setByokApiKey('groq', 'gsk-secret');
    expect(core.secrets).toEqual({ byok_api_key_groq: 'gsk-secret' });
    expect(core.callsOf('save_byok_key_validated').map((c) => c.args)).toEqual([{ validated: '{"groq":false,"gemini":true}' }]);
    expect(JSON.stringify({ ...localStorage })).not.toContain('gsk-secret');
  });

  it('addRecentLanguage moves the language to the front, at most three', () => {
    m.actions.addRecentLanguage('German');
    expect(m.app.store.recentTargetLangs.value).toEqual(['German', 'French', 'English']);
    m.actions.addRecentLanguage('English');
    expect(m.app.store.recentTargetLangs.value).toEqual(['English', 'German', 'French']);
  });

  it('shortcut switches only log their failures', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.fail('clear_shortcuts', 'x');
    core.fail('enable_shortcuts', 'y');
    await m.actions.disableShortcuts();
    await m.actions.enableShortcuts();
    expect(err.mock.calls.map((c) => c[0])).toEqual(['Could not disable shortcuts', 'Could not enable shortcuts']);
    expect(toasts()).toEqual([]);
    err.mockRestore();
  });
});

describe('history actions', () => {
  it('saveToHistory keeps 100, newest first, and its own event changes nothing', async () => {
    const old = Array.from({ length: 100 }, (_, i) => ({ id: `o${i}`, source_text: `t${i}` }));
    await fresh({ history: old });
    await m.loader.initSettings();
    m.app.store.activeModel.value = 'PRO';
    await m.actions.saveToHistory('hello', 'bonjour', 'French', [{ word: 'bonjour' }]);
    await settle(core);
    const h = m.app.store.history.value;
    expect(h).toHaveLength(100);
    expect(Object.keys(h[0])).toEqual(['id', 'source_text', 'translated_text', 'target_lang', 'tone', 'model', 'keywords', 'created_at']);
    expect(h[0]).toMatchObject({ source_text: 'hello', tone: 'natural', model: 'PRO' });
    expect(h[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(h[0].created_at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(h[1].id).toBe('o0');
    expect(core.emitted.filter((e) => e.event === 'history-updated')).toHaveLength(1);
    expect(m.app.store.isSavingHistory.value).toBe(false);
  });

  it('a failed save is only logged', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.fail('add_to_local_history', 'store: locked');
    await m.actions.saveToHistory('a', 'b', 'French');
    expect(m.app.store.history.value).toEqual([]);
    expect(err.mock.calls[0][0]).toBe('History Save Error:');
    expect(toasts()).toEqual([]);
    err.mockRestore();
  });

  it('removal and patch change the list first and reload it when refused', async () => {
    await fresh({ history: [{ id: 'a', source_text: 'one' }, { id: 'b', source_text: 'two' }] });
    await m.loader.initSettings();
    core.fail('remove_from_local_history', 'store: locked');
    const pending = m.actions.removeHistoryEntry('a');
    expect(m.app.store.history.value.map((e) => e.id)).toEqual(['b']);
    await pending;
    expect(m.app.store.history.value.map((e) => e.id)).toEqual(['a', 'b']);
    expect(toasts()).toEqual([['Failed to delete entry: store: locked', 'error']]);

    const err = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    core.fail('update_local_history_entry', 'store: locked');
    await m.actions.updateHistoryEntry('b', { explanation: 'E' });
    expect(m.app.store.history.value[1]).toEqual({ id: 'b', source_text: 'two' });
    expect(err.mock.calls[0][0]).toBe('History insight cache write failed:');
    err.mockRestore();
  });

  it('findInHistory matches trimmed, case-blind text, exact target and tone (none counts as natural)', () => {
    m.app.store.history.value = [
      { id: '1', source_text: 'hello', target_lang: 'German' },
      { id: '2', source_text: 'hello', target_lang: 'French', tone: 'formal' },
      { id: '3', source_text: 'HELLO', target_lang: 'French' },
      { id: '4', source_text: 'hello', target_lang: 'French' },
    ];
    expect(m.actions.findInHistory(' Hello ', 'French')?.id).toBe('3');
    expect(m.actions.findInHistory('hello', 'French', 'formal')?.id).toBe('2');
    expect(m.actions.findInHistory('hello', 'french')).toBeNull();
    m.app.store.translationTone.value = 'formal';
    expect(m.actions.findInHistory('hello', 'French')?.id).toBe('2');
  });
});

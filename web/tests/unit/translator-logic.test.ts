import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NO_ANSWER_MESSAGE } from '../../src/lib/errors';
import { CommandFailure } from '../../src/lib/failure';
import { styleArguments } from '../../src/lib/ai';
import { aiCommandArguments } from '../../src/services/ai';
import { formatSuggestions, parseLookupGroups, requestExplanation, requestSuggestions, MALFORMED_INSIGHT } from '../../src/services/insight';
import { FEATURE_DEFAULTS, store } from '../../src/store/app-store';
import {
  CONFIG_ERROR,
  LIMIT_ERROR,
  cachedTranslation,
  contextMenuItems,
  detectLanguageCollision,
  fittedHeight,
  fittedWidth,
  identityRetryHint,
  menuHeight,
  parseTranslateReply,
  requestBlocker,
  shortcutCaps,
  toneHintAnchor,
  translateArguments,
  wordCount,
} from '../../src/views/main/logic';
import { pickOtherLanguage } from '../../src/lib/language-choice';
import { installFakeCore } from './setup-fake-core';

beforeEach(() => {
  store.sourceLang.value = 'Auto';
  store.translationTone.value = 'natural';
  store.customPrompt.value = '';
  store.insightLang.value = 'English';
  store.byokEnabled.value = false;
  store.byokFeatures.value = { ...FEATURE_DEFAULTS };
  store.byokProvider.value = 'groq';
  store.byokKeys.value = { groq: 'gsk-test' };
  store.byokModels.value = { groq: 'llama' };
});

describe('languages', () => {
  const others: Array<[string, string[], string]> = [
    ['French', ['French', 'English', 'Spanish'], 'English'],
    ['english', ['English', 'French'], 'French'],
    ['German', [], 'English'],
    ['English', ['English'], 'French'],
  ];
  it.each(others)('pickOtherLanguage(%s, %j) = %s', (lang, recent, expected) => {
    expect(pickOtherLanguage(lang, recent)).toBe(expected);
  });

  const collisions: Array<[string, string | null, string, string, ReturnType<typeof detectLanguageCollision>]> = [
    ['no detection', null, 'Auto', 'French', null],
    ['different language', 'German', 'Auto', 'French', null],
    ['auto source stays auto', ' french ', 'Auto', 'French', { source: null, target: 'English' }],
    ['explicit other source becomes the detected one', 'French', 'German', 'French', { source: 'French', target: 'English' }],
    ['explicit same source unchanged', 'French', 'French', 'French', { source: null, target: 'English' }],
  ];
  it.each(collisions)('collision: %s', (_n, detected, source, target, expected) => {
    expect(detectLanguageCollision(detected, source, target, ['French', 'English', 'Spanish'])).toEqual(expected);
  });
});

describe('translate replies', () => {
  const replies: Array<[string, string, ReturnType<typeof parseTranslateReply>]> = [
    [
      'full reply in a code fence',
      '```json\n{"translation":"Bonjour","detected_source_lang":" English ","hazard_level":"medium","hazard_reason":"r","keywords":[{"word":"Bonjour"}]}\n```',
      { translation: 'Bonjour', detected: 'English', hazardLevel: 'medium', hazardReason: 'r', keywords: [{ word: 'Bonjour' }] },
    ],
    ['defaults', '{"translation":"Salut"}', { translation: 'Salut', detected: null, hazardLevel: 'safe', hazardReason: null, keywords: [] }],
    ['score alone counts as safe', '{"translation":"x","hazard_score":9,"hazard_level":""}', { translation: 'x', detected: null, hazardLevel: 'safe', hazardReason: null, keywords: [] }],
    ['blank translation is malformed', '{"translation":"  "}', null],
    ['prose is malformed', 'Sorry, I cannot.', null],
  ];
  it.each(replies)('%s', (_n, reply, expected) => {
    expect(parseTranslateReply(reply)).toEqual(expected);
  });

  it('cache serves only real translations', () => {
    expect(cachedTranslation({ translated_text: 'Bonjour' })).toBe('Bonjour');
    expect(cachedTranslation({ translated_text: ' {"translation":"x"}' })).toBeNull();
    expect(cachedTranslation({ translated_text: '' })).toBeNull();
    expect(cachedTranslation(null)).toBeNull();
  });
});

describe('the tone rule', () => {
  // One rule for every request: the translation, the AI commands and the overlay's batches.
  const cases: Array<[string, string, { tone: string | null; customPrompt: string | null }]> = [
    ['natural', 'like a pirate', { tone: null, customPrompt: null }],
    ['formal', 'like a pirate', { tone: 'formal', customPrompt: null }],
    ['custom', 'like a pirate', { tone: null, customPrompt: 'like a pirate' }],
    ['custom', '', { tone: null, customPrompt: null }],
  ];
  it.each(cases)('tone %s, prompt "%s"', (tone, custom, expected) => {
    store.translationTone.value = tone;
    store.customPrompt.value = custom;
    expect(styleArguments({ tone, customPrompt: custom, ownKey: null })).toMatchObject(expected);
    expect(translateArguments('x', 'French', 'guest')).toMatchObject(expected);
    expect(aiCommandArguments('insight')).toMatchObject(expected);
  });

  it('carries an own key only when it serves the request', () => {
    const key = { provider: 'groq', key: 'gsk', model: 'm' };
    expect(styleArguments({ tone: 'natural', customPrompt: '', ownKey: key })).toMatchObject({ byokEnabled: true, byokProvider: 'groq', byokApiKey: 'gsk', byokModel: 'm' });
    expect(styleArguments({ tone: 'natural', customPrompt: '', ownKey: null })).toMatchObject({ byokEnabled: null, byokProvider: null, byokApiKey: null, byokModel: null });
  });
});

describe('translate_text arguments', () => {
  it('are in the order the command lists them, own keys off', () => {
    const args = translateArguments('hi', 'French', 'guest');
    expect(Object.keys(args)).toEqual([
      'text', 'sourceLang', 'targetLang', 'userLang', 'sessionToken', 'supabaseUrl', 'supabaseAnonKey', 'characterLimit',
      'tone', 'customPrompt', 'byokEnabled', 'byokProvider', 'byokApiKey', 'byokModel',
    ]);
    expect(args).toMatchObject({ text: 'hi', sourceLang: 'Auto', targetLang: 'French', userLang: 'English', sessionToken: 'guest', characterLimit: 50000, tone: null, customPrompt: null, byokEnabled: null, byokApiKey: null });
  });

  const tones: Array<[string, string, string, boolean, { tone: string | null; customPrompt: string | null }]> = [
    ['formal', 'formal', '', false, { tone: 'formal', customPrompt: null }],
    ['custom with text', 'custom', 'like a pirate', false, { tone: null, customPrompt: 'like a pirate' }],
    ['custom without text', 'custom', '', false, { tone: null, customPrompt: null }],
    ['identity retry adds the hint', 'custom', 'like a pirate', true, { tone: null, customPrompt: `like a pirate\n\n${identityRetryHint}` }],
    ['identity retry alone', 'casual', '', true, { tone: 'casual', customPrompt: identityRetryHint }],
  ];
  it.each(tones)('tone %s', (_n, tone, custom, retry, expected) => {
    store.translationTone.value = tone;
    store.customPrompt.value = custom;
    expect(translateArguments('x', 'French', 'guest', retry)).toMatchObject(expected);
  });

  it('own keys apply to translation whenever they are on', () => {
    store.byokEnabled.value = true;
    expect(translateArguments('x'.repeat(50_001), 'French', 'tok')).toMatchObject({ text: 'x'.repeat(50_000), byokEnabled: true, byokProvider: 'groq', byokApiKey: 'gsk-test', byokModel: 'llama' });
  });

  const blockers: Array<[string, number, boolean, string | null]> = [
    ['exactly the limit, own keys', 50_000, true, null],
    ['one over the limit', 50_001, true, LIMIT_ERROR],
    ['no backend key and own keys off', 5, false, CONFIG_ERROR],
  ];
  it.each(blockers)('request blocker: %s', (_n, length, own, expected) => {
    store.byokEnabled.value = own;
    expect(requestBlocker('x'.repeat(length), 'translation')).toBe(expected);
  });
});

describe('context menu', () => {
  const cases: Array<[string, string, string, string, string[]]> = [
    ['input with selection', 'input', 'output', 'some text', ['cut', 'copy', 'paste']],
    ['input without selection', 'input', 'output', '  ', ['paste']],
    ['result with a word', 'result', 'output', 'chat', ['copy', 'insight']],
    ['result with 40 words', 'result', 'output', Array(40).fill('w').join(' '), ['copy', 'insight']],
    ['result with 41 words', 'result', 'output', Array(41).fill('w').join(' '), ['copy']],
    ['selection in the pane', 'result', 'insight', 'chat', ['copy']],
    ['result without selection', 'result', 'output', '', []],
  ];
  it.each(cases)('%s', (_n, zone, surface, selected, actions) => {
    expect(contextMenuItems(zone, surface, selected.trim() !== '', wordCount(selected)).map((i) => i.action)).toEqual(actions);
  });

  it('sizes: menu rows, tone hint, key caps', () => {
    expect(menuHeight(3)).toBe(107);
    expect(toneHintAnchor({ left: 100, width: 40, top: 300 })).toEqual({ clientX: 32, clientY: 294, width: 176, height: 86, placement: 'above' });
    expect(shortcutCaps('Ctrl+Alt+z')).toEqual(['CTRL', 'ALT', 'Z']);
  });
});

describe('window fitting', () => {
  const heights: Array<[number, number, number, number]> = [
    [200, 96, 50, 450],
    [200, 150, 300, 650],
    [300, 200, 900, 800],
  ];
  it.each(heights)('overhead %i + input %i + content %i gives %i', (o, i, c, expected) => {
    expect(fittedHeight(o, i, c)).toBe(expected);
  });

  it('grows to 880 with the pane and returns to the former width', () => {
    const open = fittedWidth(true, 600, null);
    expect(open).toEqual({ width: 880, remembered: 600 });
    expect(fittedWidth(true, 880, open.remembered)).toEqual({ width: 880, remembered: 600 });
    // Closed while the window is still wide: the former width holds until the window has it.
    const closing = fittedWidth(false, 880, open.remembered);
    expect(closing).toEqual({ width: 600, remembered: 600 });
    expect(fittedWidth(false, 880, closing.remembered)).toEqual({ width: 600, remembered: 600 });
    expect(fittedWidth(false, 600, closing.remembered)).toEqual({ width: 600, remembered: null });
    expect(fittedWidth(true, 1000, null)).toEqual({ width: 1000, remembered: 1000 });
  });
});

describe('suggestions and look-up replies', () => {
  const suggestions: Array<[string, unknown, string]> = [
    ['phrase and register only', { suggestions: [{ phrase: 'faire la bise', register: 'casual' }] }, '### faire la bise\n*casual*'],
    [
      'full block',
      { suggestions: [{ phrase: 'p', register: 'formal', meaning: 'm', synonyms_target: ['a', 'b'], cross_lang: [{ lang: 'es', word: 'x' }, { word: 'y' }, { lang: 'de' }] }] },
      '### p\n*formal*\n\nm\n\n- **Synonyms:** a, b\n- **Across languages:** x (es)  ·  y',
    ],
    ['cross_lang without words keeps its label', { suggestions: [{ meaning: 'm', cross_lang: [{ lang: 'de' }] }] }, '\n\nm\n\n- **Across languages:** '],
    ['two blocks', { suggestions: [{ phrase: 'a' }, { phrase: 'b' }] }, '### a\n\n### b'],
  ];
  it.each(suggestions)('%s', (_n, doc, expected) => {
    expect(formatSuggestions(JSON.stringify(doc))).toBe(expected);
  });

  it('plain prose is shown as it came', () => {
    expect(formatSuggestions('Try *bonjour*.')).toBe('Try *bonjour*.');
    expect(formatSuggestions('{"suggestions":[]}')).toBe('{"suggestions":[]}');
  });

  const lookups: Array<[string, string, ReturnType<typeof parseLookupGroups>]> = [
    ['not JSON', 'nope', []],
    [
      'groups, bad members dropped, meaning cut to 55',
      JSON.stringify({ groups: [{ phrase: 'chat', meaning: 'm'.repeat(60), translation: 'cat', synonyms: ['minou'] }, { phrase: ' ' }, 'x'] }),
      [{ phrase: 'chat', data: { meaning: 'm'.repeat(55), translation: 'cat', synonyms: ['minou'] } }],
    ],
    ['one object', '{"translation":"cat","synonyms":["kitty"]}', [{ phrase: 'Chat', data: { meaning: '', translation: 'cat', synonyms: ['kitty'] } }]],
    [
      'explain shape: synonyms of all keywords, at most 6',
      JSON.stringify({ explanation: 'e', keywords: [{ synonyms: ['a', 'b', 'c', 'd'] }, { synonyms: ['e', 'f', 'g'] }] }),
      [{ phrase: 'Chat', data: { meaning: 'e', translation: '', synonyms: ['a', 'b', 'c', 'd', 'e', 'f'] } }],
    ],
    ['nothing usable still gives one group', '{"other":1}', [{ phrase: 'Chat', data: { meaning: '', translation: '', synonyms: [] } }]],
  ];
  it.each(lookups)('look-up: %s', (_n, reply, expected) => {
    expect(parseLookupGroups(reply, 'Chat')).toEqual(expected);
  });
});

describe('explanation and suggestion requests', () => {
  it('a malformed explanation is tried once more, then fails', async () => {
    const core = installFakeCore();
    core.scriptAi('explain_text', 'no json', '{"explanation":"  "}');
    await expect(requestExplanation('hello', 'French')).rejects.toBe(MALFORMED_INSIGHT);
    expect(core.callsOf('explain_text')).toHaveLength(2);
  });

  it('a failed first attempt is repeated and the second answer taken', async () => {
    const core = installFakeCore();
    core.scriptAi('explain_text', { error: 'network timeout' }, '{"explanation":"**E**","keywords":[{"word":"hi"}]}');
    await expect(requestExplanation('hello', 'French', 'rude word')).resolves.toEqual({ explanation: '**E**', keywords: [{ word: 'hi' }] });
    const args = core.callsOf('explain_text')[1].args;
    expect(Object.keys(args).slice(0, 5)).toEqual(['text', 'targetLang', 'sessionToken', 'characterLimit', 'hazardContext']);
    expect(args.hazardContext).toBe('rude word');
  });

  describe('one budget for the action, the second attempt included', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());
    const settle = async (p: Promise<unknown>) => {
      // A failure leaves with its kind, which decides what the user reads.
      const outcome = p.then(() => 'answered', (e: unknown) => (e instanceof CommandFailure ? `[${e.kind}] ${e.message}` : e));
      await vi.advanceTimersByTimeAsync(0);
      return outcome;
    };

    it('a service that never answers ends it after 45 s with one request', async () => {
      const core = installFakeCore();
      core.scriptAi('explain_text', { hold: 'first', reply: '{"explanation":"late"}' }, '{"explanation":"E"}');
      const outcome = settle(requestExplanation('hello', 'French'));
      await vi.advanceTimersByTimeAsync(44_999);
      expect(core.callsOf('explain_text')).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(await outcome).toBe(`[no-answer] ${NO_ANSWER_MESSAGE}`);
      expect(core.callsOf('explain_text')).toHaveLength(1);
    });

    it('the core saying the service did not answer is not tried again', async () => {
      const core = installFakeCore();
      core.scriptAi('generate_suggestions', { error: NO_ANSWER_MESSAGE, kind: 'no-answer' }, '{"suggestions":[{"phrase":"p"}]}');
      expect(await settle(requestSuggestions('hello', 'bonjour', 'French'))).toBe(`[no-answer] ${NO_ANSWER_MESSAGE}`);
      expect(core.callsOf('generate_suggestions')).toHaveLength(1);
    });

    it('the same words without the kind are not the core saying so: tried again', async () => {
      const core = installFakeCore();
      core.scriptAi('generate_suggestions', { error: NO_ANSWER_MESSAGE }, '{"suggestions":[{"phrase":"p"}]}');
      const outcome = requestSuggestions('hello', 'bonjour', 'French').then(() => 'answered', (e: unknown) => e);
      await vi.advanceTimersByTimeAsync(10);
      expect(await outcome).toBe('answered');
      expect(core.callsOf('generate_suggestions')).toHaveLength(2);
    });

    it('a second attempt after a late failure gets only what is left', async () => {
      const core = installFakeCore();
      core.scriptAi('explain_text', { hold: 'first', reply: { error: 'boom' } }, { hold: 'second', reply: '{"explanation":"E"}' });
      const outcome = settle(requestExplanation('hello', 'French'));
      await vi.advanceTimersByTimeAsync(30_000);
      core.release('first');
      await vi.advanceTimersByTimeAsync(0);
      expect(core.callsOf('explain_text')).toHaveLength(2);
      await vi.advanceTimersByTimeAsync(15_000);
      expect(await outcome).toBe(`[no-answer] ${NO_ANSWER_MESSAGE}`);
    });
  });

  it('suggestions: two failures fail; the arguments carry both texts', async () => {
    const core = installFakeCore();
    core.scriptAi('generate_suggestions', { error: 'a' }, { error: 'rate limit exceeded' });
    await expect(requestSuggestions('hello', 'bonjour', 'French')).rejects.toBe('rate limit exceeded');
    core.scriptAi('generate_suggestions', '{"suggestions":[{"phrase":"p"}]}');
    await expect(requestSuggestions('hello', 'bonjour', 'French')).resolves.toBe('### p');
    expect(core.callsOf('generate_suggestions')[2].args).toMatchObject({ text: 'hello', targetText: 'bonjour', targetLang: 'French', characterLimit: 50000 });
  });
});

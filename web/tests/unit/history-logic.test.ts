import { describe, expect, it } from 'vitest';
import { CONFIG_ERROR, LIMIT_ERROR, entryAddress, fieldButton, filterHistory, preflight } from '../../src/views/history/logic';

const list = [
  { id: 'a', source_text: 'Hello world', translated_text: 'Bonjour le monde' },
  { id: 'b', source_text: 'good night', translated_text: 'bonne nuit' },
  { created_at: 't3', source_text: 'nightly build' },
];

describe('search', () => {
  it.each([
    ['empty', '', ['a', 'b', 't3']],
    ['blanks only list everything', '   ', ['a', 'b', 't3']],
    ['capitals find small letters', 'HELLO', ['a']],
    ['the translation counts', 'nuit', ['b']],
    ['a blank before the word counts', ' night', ['b']],
    ['inside longer words', 'night', ['b', 't3']],
    ['nothing', 'zebra', []],
  ])('%s', (_n, query, ids) => {
    expect(filterHistory(list, query).map(entryAddress)).toEqual(ids);
  });
});

describe('field buttons', () => {
  const entry = { id: 'a', source_text: 's', translated_text: 't', explanation: 'saved' };
  it.each([
    ['stored explanation', entry, 'explanation', null, { state: 'saved', disabled: false, title: 'Explain (saved: opens without a new request)' }],
    ['no translation', { id: 'x', source_text: 's' }, 'suggestions', null, { state: 'plain', disabled: true, title: 'Suggestions needs a translation' }],
    ['its own drawer', entry, 'suggestions', { entryId: 'a', field: 'suggestions', loading: true }, { state: 'active', disabled: false, title: 'Suggestions' }],
    ['another drawer loads', entry, 'suggestions', { entryId: 'b', field: 'explanation', loading: true }, { state: 'plain', disabled: true, title: 'Suggestions' }],
  ] as const)('%s', (_n, e, field, drawer, expected) => {
    expect(fieldButton(e, field, drawer)).toEqual(expected);
  });
});

it.each([
  ['x'.repeat(50_001), true, true, LIMIT_ERROR],
  ['short', false, false, CONFIG_ERROR],
  ['short', true, false, null],
  ['short', false, true, null],
])('preflight of %#', (source, own, backend, blocked) => {
  expect(preflight(source, own, backend)).toBe(blocked);
});

import { describe, expect, it } from 'vitest';
import { parseModelJson } from '../../src/lib/model-json';

describe('parseModelJson', () => {
  const fence = '```';
  const cases: Array<[string, string | null | undefined, unknown]> = [
    ['nothing', undefined, null],
    ['null', null, null],
    ['empty text', '', null],
    ['no braces', 'Sorry, I cannot help with that.', null],
    ['only a closing brace first', '} then {', null],
    ['plain object', '{"translation":"Bonjour"}', { translation: 'Bonjour' }],
    ['think block with braces', '<think>maybe {"translation":"x"} or {</think>\n{"translation":"Salut"}', { translation: 'Salut' }],
    ['reasoning block, any case', '<REASONING>{a}</Reasoning>{"ok":true}', { ok: true }],
    ['fenced json', `Here:\n${fence}json\n{"translation":"Hola"}\n${fence}`, { translation: 'Hola' }],
    ['fenced JSON upper case', `${fence}JSON\n{"a":1}\n${fence}`, { a: 1 }],
    ['doubled braces', '{{"translation":"Ciao"}}', { translation: 'Ciao' }],
    ['doubled braces with white space', '{ \n{"translation":"Ciao"}\n }', { translation: 'Ciao' }],
    ['stray prose brace first', 'Note {this} then {"translation":"Hallo"}', { translation: 'Hallo' }],
    ['ends in a nested object', '{"translation":"Hi","meta":{"lang":"en"}}', { translation: 'Hi', meta: { lang: 'en' } }],
    ['nested object at the end, doubled braces', '{{"a":{"b":1}}}', { a: { b: 1 } }],
    ['deeply nested end', 'x {"a":{"b":{"c":[1,{"d":2}]}}} y', { a: { b: { c: [1, { d: 2 }] } } }],
    ['prose with a brace after the object', '{"translation":"Hej"} hope this helps :}', { translation: 'Hej' }],
    ['braces inside strings', '{"explanation":"use } and { freely","keywords":[]}', { explanation: 'use } and { freely', keywords: [] }],
    ['invalid JSON everywhere', '{not json} and {also: not}', null],
    ['an array is not an object', '[1,2]', null],
  ];
  it.each(cases)('%s', (_name, input, expected) => {
    expect(parseModelJson(input)).toEqual(expected);
  });

  it('prefers an object that reaches the last brace over an earlier one', () => {
    expect(parseModelJson('{"first":1} and {"second":2}')).toEqual({ second: 2 });
  });
});

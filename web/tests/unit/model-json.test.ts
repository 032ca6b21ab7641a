import { describe, expect, it } from 'vitest';
import { MODEL_JSON_DEPTH_BOUND, MODEL_REPLY_BOUND, MODEL_REPLY_SEARCH_BOUND, parseModelJson } from '../../src/lib/model-json';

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
    ['an object inside one that does not parse', '{"a" "b": {"c":1}}', { c: 1 }],
    ['escapes and braces inside strings', '{"t":"say \\"}\\" {\\u00e9"} :}', { t: 'say "}" {é' }],
    ['numbers and literals', '{"n":-0.5e+3,"z":0,"b":[true,false,null,[]],"o":{}}', { n: -500, z: 0, b: [true, false, null, []], o: {} }],
    ['a leading zero', '{"n":01}', null],
    ['a raw tab inside a string', '{"s":"a\tb"}', null],
    ['a bad escape', '{"s":"\\x"}', null],
    ['an unclosed think block stays', '<think>{"a":1}', { a: 1 }],
    ['a think block closed by the first closing tag', '<think>a</think>{"a":1}<think>b</think>', { a: 1 }],
  ];
  it.each(cases)('%s', (_name, input, expected) => {
    expect(parseModelJson(input)).toEqual(expected);
  });

  it('prefers an object that reaches the last brace over an earlier one', () => {
    expect(parseModelJson('{"first":1} and {"second":2}')).toEqual({ second: 2 });
  });

  // Replies of the sizes that used to take seconds to minutes: each is read in one pass.
  const kb = (unit: string, size: number) => unit.repeat(Math.ceil((size * 1024) / unit.length));
  const hostile: Array<[string, string, unknown]> = [
    ['small objects to 200 KB', kb('{"a":1} ', 200), { a: 1 }],
    ['small objects to 400 KB', kb('{"a":1} ', 400), { a: 1 }],
    ['small objects to 800 KB', kb('{"a":1} ', 800), { a: 1 }],
    ['unclosed think tags to 400 KB', kb('<think>', 400), null],
    ['unclosed think tags to 400 KB, then an object', kb('<THINK>', 400) + '{"a":1}', { a: 1 }],
    ['unclosed reasoning tags to 400 KB, the last brace opening an empty object', kb('<reasoning>{', 400) + '}', {}],
    ['opening braces then closing ones, 800 KB', kb('{', 400) + kb('}', 400), {}],
    ['opening braces then a closing one and prose, 800 KB', kb('{ ', 800) + 'x}', null],
    ['objects that never close, 800 KB', kb('{"a":[', 800) + '}', null],
    ['arrays nested 800 KB deep in an object', '{"a":' + kb('[', 400) + kb(']', 400) + '}', null],
    ['a string full of braces and prose after the object', '{"t":"' + kb('{', 800) + '"} :}', { t: kb('{', 800) }],
    ['a string full of quoted braces', kb('{"', 800) + '}', null],
  ];
  it.each(hostile)('%s', (_name, input, expected) => {
    expect(parseModelJson(input)).toEqual(expected);
  });

  it('reads a reply up to the bound and none beyond it, whatever its size', () => {
    const at = (length: number) => '{"translation":"' + 'x'.repeat(length - 18) + '"}';
    expect(parseModelJson(at(MODEL_REPLY_BOUND))).toEqual({ translation: 'x'.repeat(MODEL_REPLY_BOUND - 18) });
    expect(parseModelJson(at(MODEL_REPLY_BOUND + 1))).toBeNull();
    // As much as the core lets through.
    expect(parseModelJson(kb('{"a":1} ', 32 * 1024))).toBeNull();
  });

  it('searches a reply up to its search bound; a longer one is read when it is one document', () => {
    const document = (length: number) => '{"translation":"' + 'x'.repeat(length - 18) + '"}';
    const reasoned = (length: number) => `<think>{maybe}</think>\n\`\`\`json\n${document(length)}\n\`\`\``;
    const afterProse = (length: number) => `Note {this}: ${document(length - 13)}`;
    expect(parseModelJson(afterProse(MODEL_REPLY_SEARCH_BOUND))).toEqual({ translation: 'x'.repeat(MODEL_REPLY_SEARCH_BOUND - 31) });
    expect(parseModelJson(afterProse(MODEL_REPLY_SEARCH_BOUND + 1))).toBeNull();
    expect(parseModelJson(reasoned(3 * MODEL_REPLY_SEARCH_BOUND))).toEqual({ translation: 'x'.repeat(3 * MODEL_REPLY_SEARCH_BOUND - 18) });
    expect(parseModelJson(`{{ ${document(3 * MODEL_REPLY_SEARCH_BOUND)} }}`)).toEqual({ translation: 'x'.repeat(3 * MODEL_REPLY_SEARCH_BOUND - 18) });
  });

  it('reads nesting up to its bound and none deeper', () => {
    const nested = (depth: number) => '{"a":' + '['.repeat(depth - 1) + ']'.repeat(depth - 1) + '}';
    expect(parseModelJson(nested(MODEL_JSON_DEPTH_BOUND))).not.toBeNull();
    expect(parseModelJson(nested(MODEL_JSON_DEPTH_BOUND + 1))).toBeNull();
    // An object nested too deeply still leaves the one inside it to be found.
    expect(parseModelJson('{"a":' + '['.repeat(MODEL_JSON_DEPTH_BOUND) + '{"b":1}' + ']'.repeat(MODEL_JSON_DEPTH_BOUND) + '}')).toEqual({ b: 1 });
  });
});

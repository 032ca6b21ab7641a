// Reading and drawing model replies at the sizes that used to stall the page, and at the most the
// core lets through. Run: node node_modules/vitest/vitest.mjs bench --run (from web/). Each case
// is one task on the page's thread, which should stay within about 100 ms.
import { render } from 'preact';
import { bench, describe } from 'vitest';
import { MODEL_REPLY_BOUND, MODEL_REPLY_SEARCH_BOUND, parseModelJson } from '../src/lib/model-json';
import { KeywordText } from '../src/lib/render/KeywordText';

const fill = (unit: string, chars: number) => unit.repeat(Math.ceil(chars / unit.length)).slice(0, chars);
const options = { iterations: 5, warmupIterations: 1, time: 0 };

describe('parseModelJson', () => {
  const replies: Array<[string, string]> = [
    ['small objects, 800 KB', fill('{"a":1} ', 800 * 1024)],
    ['unclosed think tags, 400 KB', fill('<think>', 400 * 1024)],
    ['objects that never close, to the search bound', fill('{"a":[', MODEL_REPLY_SEARCH_BOUND - 1) + '}'],
    ['braces, to the search bound', fill('{', MODEL_REPLY_SEARCH_BOUND / 2) + fill('}', MODEL_REPLY_SEARCH_BOUND / 2)],
    ['a translation after prose, at the search bound', 'Note {this}: {"translation":"' + fill('mot ', MODEL_REPLY_SEARCH_BOUND - 31) + '"}'],
    ['a translation at the bound', '{"translation":"' + fill('mot ', MODEL_REPLY_BOUND - 18) + '"}'],
    ['objects that never close, to the bound', fill('{"a":[', MODEL_REPLY_BOUND - 1) + '}'],
    ['think blocks with braces, to the bound', fill('<think>{"a":[</think> {', MODEL_REPLY_BOUND)],
    ['numbers, to the bound', '{"a":[' + fill('0,', MODEL_REPLY_BOUND - 9) + '0]}'],
    ['arrays nested to the bound', '{"a":' + fill('[', MODEL_REPLY_BOUND / 2 - 3) + fill(']', MODEL_REPLY_BOUND / 2 - 3) + '}'],
    ['32 MiB, as much as the core lets through', fill('{"a":1} ', 32 * 1024 * 1024)],
  ];
  for (const [name, reply] of replies) bench(name, () => void parseModelJson(reply), options);
});

describe('KeywordText', () => {
  const key = (i: number) => `k${String(i).padStart(5, '0')}`;
  const cases: Array<[string, number, number]> = [
    ['4,000 characters, 10,000 keywords', 4_000, 10_000],
    ['20,000 characters, 30,000 keywords', 20_000, 30_000],
    ['64,000 characters, 50,000 keywords', 64_000, 50_000],
  ];
  const host = document.createElement('div');
  for (const [name, chars, count] of cases) {
    const keywords = Array.from({ length: count }, (_, i) => ({ word: key(i), definition: 'd' }));
    const text = Array.from({ length: Math.ceil(chars / 7) }, (_, i) => key(i % count)).join(' ').slice(0, chars);
    bench(name, () => {
      render(<KeywordText text={text} keywords={keywords} />, host);
      render(null, host);
    }, options);
  }
  const worst = fill('a', 64_000);
  const terms = Array.from({ length: 100 }, (_, i) => ({ word: 'a'.repeat(i) + 'b' }));
  bench('64,000 characters against 100 terms that almost match everywhere', () => {
    render(<KeywordText text={worst} keywords={terms} />, host);
    render(null, host);
  }, options);
});

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { Lexer, type Token } from 'marked';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { KeywordText, MAX_HIGHLIGHTS, buildDictionary, displayText } from '../../src/lib/render/KeywordText';
import { MAX_BLOCK_DEPTH, MAX_COLUMNS, MAX_INLINE_DEPTH, MarkdownBlock } from '../../src/components/MarkdownBlock';
import { SHOWN_BUDGET } from '../../src/lib/render/shown-text';
import { MAX_TERMS, MAX_TERM_LENGTH } from '../../src/lib/render/term-matcher';
import { placePopup } from '../../src/lib/render/WordPopup';
import { installFakeCore } from './setup-fake-core';

let host: HTMLDivElement;

beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
});

afterEach(() => {
  render(null, host);
  host.remove();
});

function show(node: preact.ComponentChild) {
  act(() => render(node, host));
  return host;
}

const HOSTILE = [
  '<img src=x onerror="window.__pwned=1">',
  '<script>window.__pwned=1</script>',
  '<iframe src="javascript:alert(1)"></iframe>',
  '<a href="javascript:alert(1)">x</a>',
  '<svg onload="window.__pwned=1"></svg>',
];

describe('renderers refuse markup', () => {
  it.each(HOSTILE)('KeywordText shows %s as text', (markup) => {
    const el = show(<KeywordText text={`before ${markup} after`} keywords={[{ word: 'after', definition: 'later' }]} />);
    expect(el.querySelector('img,script,iframe,svg,a')).toBeNull();
    expect(el.textContent).toContain(markup);
  });

  it.each(HOSTILE)('MarkdownBlock shows %s as text', (markup) => {
    const el = show(<MarkdownBlock text={`Para ${markup} end\n\n${markup}`} />);
    expect(el.querySelector('img,script,iframe,svg')).toBeNull();
    expect(el.textContent).toContain(markup);
    for (const a of el.querySelectorAll('a')) expect(a.getAttribute('href') ?? '').not.toMatch(/javascript/i);
  });

  it('a JSON reply whose translation holds markup is shown as text', () => {
    const el = show(<KeywordText text={'{"translation":"<img src=x onerror=alert(1)>"}'} />);
    expect(el.querySelector('img')).toBeNull();
    expect(el.textContent).toBe('<img src=x onerror=alert(1)>');
  });
});

describe('MarkdownBlock', () => {
  it('never loads images: alt text and a link stand in', () => {
    const el = show(<MarkdownBlock text={'![a cat](https://img.example/cat.png) and ![x](javascript:alert(1))'} />);
    expect(el.querySelector('img')).toBeNull();
    const links = [...el.querySelectorAll('a')].map((a) => a.getAttribute('href'));
    expect(links).toEqual(['https://img.example/cat.png']);
    expect(el.textContent).toContain('a cat');
    expect(el.textContent).toContain('x');
  });

  const linkCases: Array<[string, string | null]> = [
    ['https://ok.example/a', 'https://ok.example/a'],
    ['http://ok.example', 'http://ok.example'],
    ['mailto:me@ok.example', 'mailto:me@ok.example'],
    ['irc://chat.example', 'irc://chat.example'],
    ['xmpp:me@ok.example', 'xmpp:me@ok.example'],
    ['relative/page', 'relative/page'],
    ['/abs/path?q=a:b', '/abs/path?q=a:b'],
    ['javascript:alert(1)', null],
    ['JavaScript:alert(1)', null],
    ['data:text/html,hi', null],
    ['vbscript:x', null],
    ['file:///etc/passwd', null],
  ];
  it.each(linkCases)('link %s', (href, expected) => {
    const el = show(<MarkdownBlock text={`[go](${href})`} />);
    const a = el.querySelector('a');
    expect(a).not.toBeNull();
    expect(a!.getAttribute('href')).toBe(expected);
  });

  it('a click opens web links in the system browser and never navigates', async () => {
    const core = installFakeCore();
    const el = show(<MarkdownBlock text={'[site](https://ok.example/x) [rel](other)'} />);
    const [web, rel] = [...el.querySelectorAll('a')];
    const webClick = new MouseEvent('click', { bubbles: true, cancelable: true });
    const relClick = new MouseEvent('click', { bubbles: true, cancelable: true });
    web.dispatchEvent(webClick);
    rel.dispatchEvent(relClick);
    expect(webClick.defaultPrevented).toBe(true);
    expect(relClick.defaultPrevented).toBe(true);
    await new Promise((r) => setTimeout(r, 5));
    expect(core.opened).toEqual(['https://ok.example/x']);
  });

  it('renders the GitHub-flavoured extensions', () => {
    const md = ['| a | b |', '|---|---|', '| 1 | 2 |', '', '~~gone~~ www.literal.example', '', '- [x] done', '- [ ] open', '', 'Note[^1]', '', '[^1]: the note'].join('\n');
    const el = show(<MarkdownBlock text={md} />);
    expect(el.querySelectorAll('th')).toHaveLength(2);
    expect(el.querySelectorAll('td')).toHaveLength(2);
    expect(el.querySelector('del')?.textContent).toBe('gone');
    expect([...el.querySelectorAll('a')].some((a) => a.textContent === 'www.literal.example')).toBe(true);
    const boxes = [...el.querySelectorAll('input[type=checkbox]')] as HTMLInputElement[];
    expect(boxes.map((b) => b.checked)).toEqual([true, false]);
    expect(el.querySelector('sup')?.textContent).toBe('1');
    expect(el.textContent).toContain('the note');
  });

  it('decodes character references into text without markup', () => {
    const el = show(<MarkdownBlock text={'Fish &amp; chips &lt;b&gt; &#x1F600;'} />);
    expect(el.querySelector('b')).toBeNull();
    expect(el.textContent).toContain('Fish & chips <b> 😀');
  });

  it('nothing gives an empty block', () => {
    expect(show(<MarkdownBlock text={undefined} />).textContent).toBe('');
  });
});

// Deepest chain of elements below el, walked without recursion.
function treeDepth(el: Element): number {
  let deepest = 0;
  const stack: Array<[Element, number]> = [[el, 0]];
  while (stack.length > 0) {
    const [node, depth] = stack.pop()!;
    deepest = Math.max(deepest, depth);
    for (const child of node.children) stack.push([child, depth + 1]);
  }
  return deepest;
}

const nested = (el: Element, tag: string) => Math.max(0, ...[...el.querySelectorAll(tag)].map((n) => n.querySelectorAll(tag).length + 1));

describe('MarkdownBlock with hostile replies', () => {
  // Each took seconds to minutes, or overflowed the stack, before its bound. Every reply stays
  // readable to its last character, or up to a line saying how much is left out.
  const cases: Array<[string, string, (el: HTMLElement) => void]> = [
    ['a quote of lists 500 deep', '> - '.repeat(500) + 'x', (el) => expect(nested(el, 'blockquote') + nested(el, 'ul')).toBeLessThanOrEqual(MAX_BLOCK_DEPTH)],
    ['a list indented 400 deep', Array.from({ length: 400 }, (_, i) => '  '.repeat(i) + `- item${i}`).join('\n'), (el) => expect(nested(el, 'ul')).toBeLessThanOrEqual(MAX_BLOCK_DEPTH)],
    ["'**a' 100,000 times", '**a'.repeat(100_000), (el) => expect(el.querySelectorAll('strong')).toHaveLength(0)],
    ["'a_' 50,000 times", 'a_'.repeat(50_000), (el) => expect(el.querySelectorAll('em')).toHaveLength(0)],
    ['a table 2,000 columns wide', ['|' + 'a|'.repeat(2000), '|' + '-|'.repeat(2000), '|' + 'b|'.repeat(2000)].join('\n'), (el) => expect(el.querySelectorAll('th').length).toBeLessThanOrEqual(MAX_COLUMNS)],
    ['emphasis opened 3,000 times', '*a '.repeat(3000) + 'b' + ' a*'.repeat(3000), (el) => expect(nested(el, 'em')).toBeLessThanOrEqual(MAX_INLINE_DEPTH)],
  ];
  it.each(cases)('%s renders in bounded time, flattened', (_name, text, check) => {
    const started = performance.now();
    const el = show(<MarkdownBlock text={text} />);
    expect(performance.now() - started).toBeLessThan(3000);
    check(el);
    expect(treeDepth(el)).toBeLessThan(40);
    if (text.length > SHOWN_BUDGET) expect(el.querySelector('[data-left-out]')?.textContent).toMatch(/^… [\d,]+ more characters not shown$/);
    else expect(el.textContent).toContain(text.slice(-40).trim());
  });

  it('a reply past the budget shows its Markdown first and the rest as plain text', () => {
    const para = 'Some **bold** words here.\n\n';
    const text = para.repeat(1000) + 'the **last** line';
    const el = show(<MarkdownBlock text={text} />);
    expect(el.querySelectorAll('strong').length).toBeGreaterThan(100);
    expect(el.querySelectorAll('strong').length).toBeLessThan(1000);
    expect(el.textContent).toContain('the **last** line');
  });

  it('a short reply is drawn whole however slow the machine', () => {
    // A loaded machine once turned a footnote into plain text: the time stop guards long replies only.
    let now = 0;
    const clock = vi.spyOn(performance, 'now').mockImplementation(() => (now += 1000));
    try {
      const el = show(<MarkdownBlock text={'Some **bold** and a note[^1]\n\n[^1]: the note'} />);
      expect(el.querySelector('strong')?.textContent).toBe('bold');
      expect(el.querySelector('sup')?.textContent).toBe('1');
    } finally {
      clock.mockRestore();
    }
  });

  it('a reply past the shown budget says how much of it is left out', () => {
    const el = show(<MarkdownBlock text={'x '.repeat(100_000)} />);
    expect(el.querySelector('[data-left-out]')?.textContent).toBe(`… ${(200_000 - SHOWN_BUDGET).toLocaleString('en-US')} more characters not shown`);
    expect(el.textContent!.length).toBeLessThan(SHOWN_BUDGET + 100);
  });

  const broken: Array<[string, Token[]]> = [
    ['a token the tree builder cannot read', [{ type: 'list', raw: 'x', items: null } as unknown as Token]],
    ['a token a child component cannot draw', [{ type: 'paragraph', raw: 'p', text: 'p', tokens: [{ type: 'link', raw: '[a](b)', href: null, text: 'a', tokens: [] }] } as unknown as Token]],
  ];
  it.each(broken)('a reply with %s is shown as plain text and the view goes on', (_name, tokens) => {
    const lex = vi.spyOn(Lexer.prototype, 'blockTokens').mockImplementationOnce(function (this: Lexer, _src: string, into: Token[] = []) {
      into.push(...tokens);
      return into;
    } as never);
    const logged = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    try {
      const el = show(
        <div>
          <MarkdownBlock text={'- **the** reply'} />
          <span data-sibling>still here</span>
        </div>,
      );
      expect(el.textContent).toBe('- **the** replystill here');
      expect(logged).toHaveBeenCalled();
      // The next reply is drawn as Markdown again.
      show(<MarkdownBlock text={'- **next**'} />);
      expect(host.querySelector('li strong')?.textContent).toBe('next');
    } finally {
      lex.mockRestore();
      logged.mockRestore();
    }
  });
});

describe('KeywordText', () => {
  it('takes the translation, else the explanation, of a JSON text', () => {
    expect(displayText('{"translation":"T","explanation":"E"}')).toBe('T');
    expect(displayText('{{"explanation":"E"}}')).toBe('E');
    expect(displayText('{not json')).toBe('{not json');
    expect(displayText(null)).toBe('');
    expect(displayText('{"other":1}')).toBe('{"other":1}');
  });

  it('highlights keywords inside longer words, the longest term winning', () => {
    const el = show(
      <KeywordText
        text="Unhappy and happy days; New York and york"
        keywords={[
          { word: 'happy', definition: 'glad' },
          { word: 'new york', definition: 'city' },
          { word: 'York', definition: 'town' },
        ]}
      />,
    );
    const words = [...el.querySelectorAll('[data-word-popup]')].map((w) => w.textContent);
    expect(words).toEqual(['happy', 'happy', 'New York', 'york']);
    expect(el.textContent).toBe('Unhappy and happy days; New York and york');
  });

  it('a keyword in back-ticks highlights the bare word', () => {
    const dict = buildDictionary([{ word: ' `Bonjour` ', definition: 'hello', synonyms: ['salut'] }], { salut: { translation: 'hi' } });
    expect([...dict.keys()]).toEqual(['bonjour', 'salut']);
    const el = show(<KeywordText text="Bonjour!" keywords={[{ word: '`Bonjour`', definition: 'hello' }]} />);
    expect(el.querySelector('[data-word-popup]')?.textContent).toBe('Bonjour');
  });

  it('highlight entries merge over keyword fields', () => {
    const dict = buildDictionary([{ word: 'Chat', definition: 'cat', synonyms: ['minou'] }], { CHAT: { meaning: 'feline', definition: 'a cat' } });
    expect(dict.get('chat')).toEqual({ definition: 'a cat', synonyms: ['minou'], meaning: 'feline' });
  });

  it('a reply with a highlight at every other character draws its first part and says how much is left out', () => {
    const el = show(<KeywordText text={'a '.repeat(70_000)} keywords={[{ word: 'a', definition: 'x' }]} />);
    expect(el.querySelectorAll('[data-word-popup]').length).toBe(MAX_HIGHLIGHTS);
    expect(el.textContent!.startsWith('a '.repeat(1000))).toBe(true);
    expect(el.querySelector('[data-left-out]')?.textContent).toBe(`… ${(140_000 - SHOWN_BUDGET).toLocaleString('en-US')} more characters not shown`);
  });

  const popups = (el: HTMLElement) => [...el.querySelectorAll('[data-word-popup]')].map((w) => w.textContent);

  const matching: Array<[string, string, string[], string[]]> = [
    ['letter case of any script', 'ÉTÉ and Été, STRASSE', ['été', 'strasse'], ['ÉTÉ', 'Été', 'STRASSE']],
    ['final and medial sigma', 'ΟΔΟΣ οδοσ', ['ΟΔΟΣ'], ['ΟΔΟΣ', 'οδοσ']],
    ['overlapping terms: the one starting first', 'abcd', ['bcd', 'abc'], ['abc']],
    ['a term that repeats back to back', 'aaaaa', ['aa'], ['aa', 'aa']],
    ['characters outside the basic plane', 'x😀y 😀Y', ['😀y'], ['😀y', '😀Y']],
    ['a term after a character outside the basic plane', '😀😀cat', ['cat'], ['cat']],
    ['a term inside a longer term elsewhere', 'ice icecream cream', ['icecream', 'ice', 'cream'], ['ice', 'icecream', 'cream']],
    ['regular-expression characters are literal', 'a.b a+b (x)', ['a+b', '(x)', '.'], ['.', 'a+b', '(x)']],
  ];
  it.each(matching)('matches terms: %s', (_name, text, words, expected) => {
    const el = show(<KeywordText text={text} keywords={words.map((word) => ({ word, definition: 'd' }))} />);
    expect(popups(el)).toEqual(expected);
    expect(el.textContent).toBe(text);
  });

  // Replies of the sizes that used to stall the page: the terms are bounded and every one within
  // the bounds is found.
  const key = (i: number) => `k${String(i).padStart(5, '0')}`;
  const sizes: Array<[number, number]> = [
    [4_000, 10_000],
    [20_000, 30_000],
    [64_000, 50_000],
  ];
  it.each(sizes)('a %i-character text with %i keywords highlights the first keywords up to the bound', (chars, count) => {
    const keywords = Array.from({ length: count }, (_, i) => ({ word: key(i), definition: 'd' }));
    // Every second keyword of the list, in order, so the text holds some within the bound and more beyond it.
    const words: string[] = [];
    for (let i = 0, length = 0; length < chars; i += 2) {
      words.push(key(i % count));
      length += 7;
    }
    const text = words.join(' ').slice(0, chars);
    const el = show(<KeywordText text={text} keywords={keywords} />);
    const expected = text.split(' ').filter((w) => w.length === 6 && Number(w.slice(1)) < MAX_TERMS);
    expect(expected).toHaveLength(MAX_TERMS / 2);
    expect(popups(el)).toEqual(expected);
    expect(el.textContent).toBe(text);
  });

  it('a keyword longer than the bound is plain text, and does not count against the number of terms', () => {
    const long = 'x'.repeat(MAX_TERM_LENGTH + 1);
    const fits = 'y'.repeat(MAX_TERM_LENGTH);
    const el = show(<KeywordText text={`${long} ${fits}`} keywords={[{ word: long }, ...Array.from({ length: MAX_TERMS - 1 }, (_, i) => ({ word: key(i) })), { word: fits }]} />);
    expect(popups(el)).toEqual([fits]);
  });

  it('renders a table from bar rows, skipping the separator', () => {
    const el = show(<KeywordText text={'| Word | Meaning |\n| --- | :---: |\n| chat | cat |'} />);
    expect(el.querySelectorAll('table')).toHaveLength(1);
    expect([...el.querySelectorAll('th')].map((c) => c.textContent)).toEqual(['Word', 'Meaning']);
    expect([...el.querySelectorAll('tbody tr')]).toHaveLength(1);
    expect([...el.querySelectorAll('td')].map((c) => c.textContent)).toEqual(['chat', 'cat']);
  });

  it('draws double and single asterisk spans and drops a lone asterisk', () => {
    const el = show(<KeywordText text={'a **bold** b *strong* c * d'} />);
    const spans = [...el.querySelectorAll('span')].map((s) => [s.className, s.textContent]);
    expect(spans).toContainEqual(['font-semibold italic text-indigo-200', 'bold']);
    expect(spans).toContainEqual(['font-black text-white', 'strong']);
    expect(el.textContent).toBe('a bold b strong c  d');
  });

  it('turns literal \\n and \\t into breaks and blank lines into gaps', () => {
    const el = show(<KeywordText text={'one\\ntwo\\n\\nthree\\tfour'} />);
    expect(el.querySelectorAll('br')).toHaveLength(3);
    expect(el.querySelectorAll('div.h-3')).toHaveLength(1);
    expect(el.textContent).toBe('onetwothree\tfour');
  });
});

describe('WordPopup placement', () => {
  const viewport = { width: 800, height: 600 };
  const cases: Array<[string, { top: number; bottom: number; left: number; width: number }, Partial<ReturnType<typeof placePopup>>]> = [
    ['near the top opens below', { top: 40, bottom: 60, left: 400, width: 40 }, { below: true, offset: 68, centre: 420, arrow: true }],
    ['lower down opens above', { top: 300, bottom: 320, left: 400, width: 40 }, { below: false, offset: 308, centre: 420, arrow: true }],
    ['near the left edge holds 122 px', { top: 300, bottom: 320, left: 0, width: 20 }, { centre: 122, arrow: false }],
    ['near the right edge holds 122 px', { top: 300, bottom: 320, left: 780, width: 20 }, { centre: 678, arrow: false }],
    ['arrow within 20 px', { top: 300, bottom: 320, left: 92, width: 20 }, { centre: 122, arrow: true }],
  ];
  it.each(cases)('%s', (_n, word, expected) => {
    expect(placePopup(word, viewport)).toMatchObject(expected);
  });
});

// Markdown rendered from the lexer's tokens straight into nodes: raw HTML stays text, images are
// never loaded (their alt text and a link stand in), and addresses pass the scheme filter.
//
// The text is a model's reply, so it is bounded like any outside input. The lexer rescans to the
// end of an unbroken run at every delimiter in it (quadratic), lexes each nesting level again
// (depth times size) and recurses per level, as does the drawing below. So only the first part of
// a reply is read as Markdown and the rest follows as plain text, nesting past a few levels, long
// unbroken runs and huge tables stay plain text, and a reply that fails to draw anyway is shown
// as plain text without taking the window with it.
import type { ComponentChildren, TargetedMouseEvent } from 'preact';
import { Lexer, Marked, type Token, type Tokens, type TokensList } from 'marked';
import footnote from 'marked-footnote';
import { openUrl } from '../bridge';
import { decodeEntities } from '../lib/entities';
import { isWebUrl, safeUrl } from '../lib/url';
import { PlainOnFailure, PlainText } from '../lib/render/PlainText';
import { SHOWN_BUDGET, shownPart } from '../lib/render/shown-text';

const markdown = new Marked({ gfm: true });
markdown.use(footnote());

/** Characters of a reply read as Markdown; the rest is shown as plain text. */
const MARKDOWN_BUDGET = 16_000;
/** Block levels (quotes, list items) and inline levels (emphasis, links) kept; deeper ones are plain. */
export const MAX_BLOCK_DEPTH = 8;
export const MAX_INLINE_DEPTH = 4;
/** Longest unbroken run lexed; longer ones stay plain text. */
const MAX_RUN = 512;
/** Longest stretch of a paragraph lexed in one piece. */
const MAX_SPAN = 1_000;
/** Widest table drawn, and the most cells; larger ones are shown as their text. */
export const MAX_COLUMNS = 32;
const MAX_CELLS = 2_000;
/** Lexing time of one reply after which what is left is plain text: a stop for inputs the bounds above miss. */
const LEX_BUDGET_MS = 200;
/**
 * Replies up to this length are held by the bounds above alone: the clock guards only longer
 * ones, so a busy machine never changes how a short reply looks.
 */
const CLOCKED_FROM = 4_000;

const RESET: Token[] = [{ type: 'space', raw: '' }];
const LONG_RUN = new RegExp(`\\S{${MAX_RUN + 1},}`, 'g');

// Text shown as written: no Markdown, no character references decoded.
interface PlainToken {
  type: 'plain';
  raw: string;
  text: string;
}
const plain = (text: string): Token => ({ type: 'plain', raw: text, text }) as PlainToken as unknown as Token;

class BoundedLexer extends Lexer {
  private blockDepth = 0;
  private inlineDepth = 0;
  private deadline = Number.POSITIVE_INFINITY;

  override lex(src: string): TokensList {
    if (src.length > CLOCKED_FROM) this.deadline = performance.now() + LEX_BUDGET_MS;
    return super.lex(src);
  }

  override blockTokens(src: string, tokens?: Token[], lastParagraphClipped?: boolean): Token[];
  override blockTokens(src: string, tokens?: TokensList, lastParagraphClipped?: boolean): TokensList;
  override blockTokens(src: string, tokens: Token[] = [], lastParagraphClipped?: boolean): Token[] {
    if (this.blockDepth >= MAX_BLOCK_DEPTH || performance.now() > this.deadline) {
      tokens.push(plain(src));
      this.state.top = true;
      return tokens;
    }
    this.blockDepth++;
    try {
      return super.blockTokens(src, tokens, lastParagraphClipped);
    } finally {
      this.blockDepth--;
    }
  }

  override inlineTokens(src: string, tokens: Token[] = []): Token[] {
    if (this.inlineDepth >= MAX_INLINE_DEPTH) {
      tokens.push(plain(src));
      return tokens;
    }
    let from = 0;
    for (const run of src.matchAll(LONG_RUN)) {
      this.inlineSpans(src.slice(from, run.index), tokens);
      tokens.push(plain(run[0]));
      from = run.index + run[0].length;
    }
    return this.inlineSpans(from === 0 ? src : src.slice(from), tokens);
  }

  // A delimiter without its closer is looked for up to the end of its span, so long spans are
  // lexed in pieces cut at a blank.
  private inlineSpans(src: string, tokens: Token[]): Token[] {
    let rest = src;
    while (rest !== '') {
      if (performance.now() > this.deadline) {
        tokens.push(plain(rest));
        break;
      }
      let cut = rest.length;
      if (cut > MAX_SPAN) {
        // After a sentence where one ends in the second half, else at the last blank.
        const head = rest.slice(0, MAX_SPAN + 1);
        cut = head.lastIndexOf('. ') + 1;
        if (cut <= MAX_SPAN / 2) cut = head.search(/\s\S*$/);
        if (cut <= 0) cut = MAX_SPAN;
      }
      this.inlineDepth++;
      try {
        super.inlineTokens(rest.slice(0, cut), tokens);
      } finally {
        this.inlineDepth--;
      }
      rest = rest.slice(cut);
    }
    return tokens;
  }
}

/** Splits a reply into the part read as Markdown and the rest, at a line end where one is near. */
function splitBudget(text: string): [string, string] {
  if (text.length <= MARKDOWN_BUDGET) return [text, ''];
  const cut = text.lastIndexOf('\n', MARKDOWN_BUDGET);
  const head = cut < MARKDOWN_BUDGET / 2 ? shownPart(text, MARKDOWN_BUDGET).shown : text.slice(0, cut);
  return [head, text.slice(head.length)];
}

export function lexMarkdown(text: string): Token[] {
  // The footnote extension keeps state between runs and resets it only while tokens are
  // walked, so every run ends with a walk, even one that produced no tokens.
  let tokens: Token[];
  try {
    tokens = new BoundedLexer(markdown.defaults).lex(text);
  } catch {
    tokens = [plain(text)];
  } finally {
    const walk = markdown.defaults.walkTokens;
    if (walk) markdown.walkTokens(RESET, walk);
  }
  // Definitions render inside the footnote list, and that list goes last.
  const notes = tokens.filter((t) => t.type === 'footnotes' && (t as unknown as { items: unknown[] }).items.length > 0);
  return [...tokens.filter((t) => t.type !== 'footnotes' && t.type !== 'footnote'), ...notes];
}

function onLinkClick(e: TargetedMouseEvent<HTMLAnchorElement>) {
  e.preventDefault();
  const href = e.currentTarget.getAttribute('href') ?? '';
  if (isWebUrl(href)) openUrl(href).catch(() => undefined);
}

function Link({ href, title, children }: { href: string; title?: string | null; children: ComponentChildren }) {
  const url = safeUrl(href);
  return (
    <a
      href={url || undefined}
      title={title ?? undefined}
      onClick={onLinkClick}
      class="text-indigo-400 underline underline-offset-2 hover:text-indigo-300"
    >
      {children}
    </a>
  );
}

type InlineToken = Token & { tokens?: Token[]; text?: string };

function inline(tokens: Token[] | undefined, key = ''): ComponentChildren[] {
  return (tokens ?? []).map((t, i) => inlineToken(t as InlineToken, `${key}${i}`));
}

function inlineToken(t: InlineToken, key: string): ComponentChildren {
  switch (t.type) {
    case 'plain':
      return t.text ?? '';
    case 'text':
      return t.tokens ? <span key={key}>{inline(t.tokens, key)}</span> : decodeEntities(t.text ?? '');
    case 'escape':
      return t.text ?? '';
    case 'html':
      return t.raw;
    case 'strong':
      return (
        <strong key={key} class="font-bold text-slate-100">
          {inline(t.tokens, key)}
        </strong>
      );
    case 'em':
      return (
        <em key={key} class="italic text-slate-400">
          {inline(t.tokens, key)}
        </em>
      );
    case 'del':
      return <del key={key}>{inline(t.tokens, key)}</del>;
    case 'codespan':
      return (
        <code key={key} class="rounded bg-slate-800/60 px-1 font-mono text-[11px] text-slate-200">
          {decodeEntities(t.text ?? '')}
        </code>
      );
    case 'br':
      return <br key={key} />;
    case 'link': {
      const l = t as unknown as Tokens.Link;
      return (
        <Link key={key} href={l.href} title={l.title}>
          {inline(l.tokens, key)}
        </Link>
      );
    }
    case 'image': {
      const img = t as unknown as Tokens.Image;
      const url = safeUrl(img.href);
      const alt = decodeEntities(img.text || 'image');
      return (
        <span key={key} data-image-placeholder class="italic text-slate-400">
          {alt}
          {url && (
            <>
              {' ('}
              <Link href={url} title={img.title}>
                {url}
              </Link>
              {')'}
            </>
          )}
        </span>
      );
    }
    case 'footnoteRef': {
      const f = t as unknown as { label: string; id: string };
      return (
        <sup key={key}>
          <a href={`#footnote-${f.id}`} onClick={(e) => e.preventDefault()} class="text-indigo-400">
            {f.label}
          </a>
        </sup>
      );
    }
    case 'checkbox':
      return <input key={key} type="checkbox" checked={(t as unknown as { checked: boolean }).checked} disabled class="mr-1" />;
    default:
      return t.tokens ? inline(t.tokens, key) : decodeEntities(t.text ?? t.raw ?? '');
  }
}

const headingClass: Record<number, string> = {
  1: 'mt-3 mb-1.5 first:mt-0 text-[11px] font-bold uppercase tracking-widest text-indigo-400/80',
  2: 'mt-3 mb-1 first:mt-0 text-[10px] font-bold uppercase tracking-widest text-indigo-400/80',
  3: 'mt-2.5 mb-1 text-[10px] font-bold text-indigo-400/70',
  4: 'mt-2 mb-1 text-[9px] font-bold text-slate-400',
  5: 'mt-2 mb-1 text-[9px] font-bold text-slate-400',
  6: 'mt-2 mb-1 text-[9px] font-bold text-slate-500',
};

function blocks(tokens: Token[], key = ''): ComponentChildren[] {
  return tokens.map((t, i) => block(t, `${key}${i}-`));
}

function block(t: Token, key: string): ComponentChildren {
  switch (t.type) {
    case 'space':
    case 'def':
      return null;
    case 'plain':
      return <PlainText key={key} text={(t as unknown as PlainToken).text} />;
    case 'heading': {
      const h = t as Tokens.Heading;
      const Tag = `h${Math.min(6, Math.max(1, h.depth))}` as 'h1';
      return (
        <Tag key={key} class={headingClass[h.depth] ?? headingClass[6]}>
          {inline(h.tokens, key)}
        </Tag>
      );
    }
    case 'paragraph':
      return (
        <p key={key} class="mb-2 text-[13px] leading-relaxed text-slate-300">
          {inline((t as Tokens.Paragraph).tokens, key)}
        </p>
      );
    case 'text': {
      const tt = t as Tokens.Text;
      return <span key={key}>{tt.tokens ? inline(tt.tokens, key) : decodeEntities(tt.text)}</span>;
    }
    case 'html':
      return (
        <p key={key} class="mb-2 text-[13px] leading-relaxed text-slate-300 whitespace-pre-wrap">
          {t.raw}
        </p>
      );
    case 'code': {
      const c = t as Tokens.Code;
      return (
        <pre key={key} class="mb-2 overflow-x-auto rounded-md border border-slate-800 bg-slate-900/80 p-2">
          <code class={c.lang ? 'font-mono text-[11px] text-slate-300' : 'rounded bg-slate-800/60 font-mono text-[11px] text-slate-200'}>
            {c.text}
          </code>
        </pre>
      );
    }
    case 'blockquote':
      return (
        <blockquote key={key} class="my-2 border-l-2 border-indigo-500/30 pl-2 italic text-slate-400">
          {blocks((t as Tokens.Blockquote).tokens, key)}
        </blockquote>
      );
    case 'checkbox':
      return inlineToken(t as InlineToken, key);
    case 'hr':
      return <hr key={key} class="my-3 border-slate-800" />;
    case 'list': {
      const l = t as Tokens.List;
      const items = l.items.map((item, i) => (
        <li key={i} class="mb-0.5">
          {blocks(item.tokens, `${key}${i}-`)}
        </li>
      ));
      const cls = `mb-2 pl-4 text-[13px] text-slate-300 marker:text-indigo-400/60 ${l.ordered ? 'list-decimal' : 'list-disc'}`;
      return l.ordered ? (
        <ol key={key} class={cls} start={typeof l.start === 'number' ? l.start : undefined}>
          {items}
        </ol>
      ) : (
        <ul key={key} class={cls}>
          {items}
        </ul>
      );
    }
    case 'table': {
      const tb = t as Tokens.Table;
      if (tb.header.length > MAX_COLUMNS || tb.header.length * (tb.rows.length + 1) > MAX_CELLS) return <PlainText key={key} text={tb.raw} />;
      const align = (i: number) => (tb.align[i] ? { textAlign: tb.align[i] as 'left' } : undefined);
      return (
        <div key={key} class="mb-2 w-full overflow-x-auto">
          <table class="w-full border-collapse text-[12px]">
            <thead class="bg-slate-900/50">
              <tr>
                {tb.header.map((cell, i) => (
                  <th key={i} class="border border-slate-800 px-2 py-1 text-left font-bold text-slate-200" style={align(i)}>
                    {inline(cell.tokens, `${key}h${i}`)}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {tb.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, i) => (
                    <td key={i} class="border border-slate-800 px-2 py-1 text-slate-300" style={align(i)}>
                      {inline(cell.tokens, `${key}${r}-${i}`)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    }
    case 'footnotes': {
      const f = t as unknown as { items: Array<{ label: string; content: Token[] }> };
      return (
        <section key={key} class="mt-3 border-t border-slate-800 pt-2 text-[11px] text-slate-400">
          <ol class="list-decimal pl-4">
            {f.items.map((item, i) => (
              <li key={i} id={`footnote-${item.label}`}>
                {blocks(item.content, `${key}${i}-`)}
              </li>
            ))}
          </ol>
        </section>
      );
    }
    default: {
      const any = t as InlineToken;
      return any.tokens ? <span key={key}>{inline(any.tokens, key)}</span> : decodeEntities(any.text ?? any.raw ?? '');
    }
  }
}

function MarkdownTree({ text }: { text: string }) {
  const [head, rest] = splitBudget(text);
  let tree: ComponentChildren[];
  try {
    tree = blocks(lexMarkdown(head));
  } catch (error) {
    console.error('A reply could not be drawn as Markdown; shown as plain text:', error);
    return <PlainText text={text} />;
  }
  return (
    <>
      {tree}
      {rest && <PlainText text={rest} budget={Math.max(0, SHOWN_BUDGET - head.length)} />}
    </>
  );
}

export function MarkdownBlock({ text, className }: { text: unknown; className?: string }) {
  const source = text === null || text === undefined ? '' : String(text);
  return (
    <div class={`selectable ${className ?? ''}`}>
      {/* Drawing the tree can still fail inside a component below. */}
      <PlainOnFailure text={source}>
        <MarkdownTree text={source} />
      </PlainOnFailure>
    </div>
  );
}

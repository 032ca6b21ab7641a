// The insight pane beside the output: an explanation or learner suggestions.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Icon } from '../../lib/icons';
import { shownPart } from '../../lib/render/shown-text';
import { Spinner } from '../../components/Spinner';
import type { ViewRefs } from './fit';
import { INSIGHT_TITLE, SUGGEST_TITLE, type Translator } from './model';
import type { CopyFeedback } from './OutputBox';
import { S } from './signs';

// The Markdown renderer is fetched when the pane first shows text: most summons never open it.
type MarkdownComp = ComponentType<{ text: string }>;
let markdownModule: Promise<MarkdownComp> | null = null;
function PaneMarkdown({ text }: { text: string }) {
  const [Comp, setComp] = useState<{ c: MarkdownComp } | null>(null);
  useEffect(() => {
    let alive = true;
    (markdownModule ??= import('../../components/MarkdownBlock').then((m) => m.MarkdownBlock as MarkdownComp)).then(
      (c) => alive && setComp({ c }),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  return Comp ? <Comp.c text={text} /> : <div class="whitespace-pre-wrap break-words">{shownPart(text).shown}</div>;
}

function headTint(title: string, level: string): string {
  if (title === SUGGEST_TITLE) return 'bg-slate-900/20 text-indigo-400/80';
  if (level === 'high') return 'bg-rose-900/40 border-b border-rose-500/30 font-bold text-rose-400';
  if (level === 'medium') return 'bg-amber-900/40 border-b border-amber-500/30 font-bold text-amber-400';
  if (level === 'low') return 'bg-amber-700/20 border-b border-amber-500/20 text-amber-300/90';
  return 'bg-slate-900/20 border-b border-slate-800/30 text-indigo-400/80';
}

export function InsightPane({ t, refs, feedback }: { t: Translator; refs: ViewRefs; feedback: CopyFeedback }) {
  const title = t.insightTitle.value;
  const text = t.insightText.value;
  const level = t.hazardLevel.value;
  const isLoading = t.isLoading.value;
  const { copiedId, copy } = feedback;
  return (
    <div ref={refs.pane} tabIndex={-1} aria-label="Mirel insight" data-pane class="flex w-[360px] shrink-0 flex-col overflow-hidden rounded-lg border border-slate-800 outline-none motion-safe:animate-insight-drawer-in">
      <div ref={refs.paneHead} class={`flex items-center gap-2 px-3 py-2 text-[11px] uppercase tracking-wider ${headTint(title, level)}`}>
        <S n={title === INSIGHT_TITLE && level !== 'safe' ? 'triangle' : 'sparkles'} size={12} />
        <span data-pane-title class="flex-1">
          {title}
        </span>
        {text && !isLoading && (
          <button type="button" title="Copy Insight" onClick={() => copy(text, 'insight')}>
            {copiedId === 'insight' ? <S n="check" size={12} /> : <Icon name="clipboard" size={12} />}
          </button>
        )}
        <button type="button" aria-label="Close insight" onClick={t.closePane}>
          <S n="x" size={12} />
        </button>
      </div>
      <div ref={refs.paneBody} data-zone="result" data-surface="insight" class="selectable min-h-0 flex-1 overflow-y-auto p-3 text-xs text-slate-200">
        {isLoading && t.loadingType.value !== 'translate' ? (
          <div class="flex flex-col items-center gap-2">
            <Spinner />
            <button type="button" aria-label="Cancel insight" class="text-[10px] text-slate-400" onClick={t.cancelTranslation}>
              Cancel
            </button>
          </div>
        ) : (
          <PaneMarkdown text={text} />
        )}
      </div>
    </div>
  );
}

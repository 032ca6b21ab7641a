// The history window: the translations kept on this machine, searchable, with an explanation or
// suggestions per entry fetched once and kept in the entry. Its state and actions live in the
// model; this draws them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../../lib/icons';
import { invoke } from '../../bridge';
import { KeywordText, type Keyword } from '../../lib/render/KeywordText';
import { MarkdownBlock } from '../../components/MarkdownBlock';
import { Spinner } from '../../components/Spinner';
import { useBlockDevtoolsKeys, useCopyFeedback, dragStrip, useWindowKeys } from '../../components/window-helpers';
import { removeHistoryEntry } from '../../store/actions';
import { FIELDS, entryAddress, entryTime, fieldButton, type DrawerField } from './logic';
import { createHistoryView } from './model';
import { installTypedKeyOrder } from '../../lib/typed-keys';

// Before the view listens to keys: a key held up behind a click goes to its own field.
installTypedKeyOrder();

const ICONS = {
  sparkles: 'M12 3l1.8 4.7L18.5 9.5l-4.7 1.8L12 16l-1.8-4.7L5.5 9.5l4.7-1.8zM19 15l.8 2.2L22 18l-2.2.8L19 21l-.8-2.2L16 18l2.2-.8z',
  bulb: 'M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2V16h5v-.1c0-.8.4-1.5 1-2A6 6 0 0 0 12 3z',
  trash: 'M3 6h18M8 6V4h8v2M6 6l1 14h10l1-14',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  check: 'M20 6 9 17l-5-5',
  search: 'M11 4a7 7 0 1 0 0 14 7 7 0 0 0 0-14zm10 17-5-5',
  scroll: 'M8 3h11v14a3 3 0 0 1-3 3H6a3 3 0 0 1-3-3v-1h11v1a3 3 0 0 0 3 3M8 3a3 3 0 0 0-3 3v10M11 8h5M11 12h5',
};

const FIELD_ICON: Record<DrawerField, string> = { explanation: ICONS.sparkles, suggestions: ICONS.bulb };

export default function HistoryView() {
  useBlockDevtoolsKeys();
  const { DragHandle } = dragStrip(12);
  const [h] = useState(createHistoryView);
  const viewRef = useRef<HTMLDivElement>(null);
  const cards = useCopyFeedback();
  const insightCopy = useCopyFeedback();
  const { handleKeyDown } = useWindowKeys({ onEscape: h.onEscape });

  useEffect(() => {
    viewRef.current?.focus();
    window.addEventListener('keydown', handleKeyDown);
    return () => window.removeEventListener('keydown', handleKeyDown);
  }, [handleKeyDown]);

  const query = h.query.value;
  const drawer = h.drawer.value;
  const list = h.list.value;
  const drawerTitle = h.drawerTitle.value;

  return (
    <div
      ref={viewRef}
      tabIndex={-1}
      data-view="history"
      class="relative flex h-full w-full flex-col overflow-hidden rounded-xl border border-slate-700 bg-[#0f172a] p-6 shadow-2xl outline-none"
    >
      <DragHandle />
      <header class="mb-6 flex items-start justify-between">
        <div>
          <div class="flex items-center gap-2">
            <h1 class="text-xl font-black uppercase tracking-tight text-indigo-400">Mirel History</h1>
            <span class="rounded border border-emerald-500/30 bg-emerald-500/10 px-1.5 py-0.5 text-[8px] font-bold uppercase text-emerald-500">Local Only</span>
          </div>
          <p class="text-[10px] font-bold uppercase tracking-widest text-slate-500">Your private linguistic journey</p>
        </div>
        <button type="button" title="Close" aria-label="Close" class="relative z-[60] rounded p-1 text-slate-400 hover:text-white" onClick={() => invoke('close_window').catch(() => undefined)}>
          <Icon name="close" size={16} />
        </button>
      </header>

      <div class="relative mb-4">
        <span class="pointer-events-none absolute left-3 top-2.5 text-slate-500">
          <Icon d={ICONS.search} size={12} />
        </span>
        <input
          type="text"
          aria-label="Search"
          placeholder="Search discoveries..."
          class="w-full rounded-lg border border-slate-800 bg-slate-900 py-2 pl-8 pr-8 text-xs text-slate-200 outline-none focus:border-indigo-500/50"
          value={query}
          onInput={(e) => h.setQuery(e.currentTarget.value)}
        />
        {query !== '' && (
          <button type="button" aria-label="Clear search" class="absolute right-2 top-2 p-0.5 text-slate-500 hover:text-white" onClick={() => h.setQuery('')}>
            <Icon name="close" size={12} />
          </button>
        )}
      </div>

      <div data-history-list class="min-h-0 flex-1 space-y-4 overflow-y-auto pr-1">
        {h.reading.value ? (
          // Nothing to say before the list is read: an empty word now would be wrong a moment later.
          <div data-history-reading class="flex justify-center py-12" />
        ) : list.length === 0 ? (
          <div data-history-empty class="flex flex-col items-center justify-center py-12 text-center text-xs text-slate-500">
            <span class="mb-3 opacity-30">
              <Icon d={ICONS.scroll} size={44} strokeWidth={1.5} />
            </span>
            {query !== '' ? (
              <p>No results found for "{query}"</p>
            ) : (
              <>
                <p>Your history is a blank page.</p>
                <p>Start discovering.</p>
              </>
            )}
          </div>
        ) : (
          list.map((entry) => {
            const id = entryAddress(entry);
            const copied = cards.copiedId === id;
            const open = drawer?.entryId === id;
            return (
              <article
                key={id}
                data-entry={id}
                class={`group relative rounded-xl border bg-slate-900/50 p-4 transition-colors ${copied ? 'border-indigo-500 bg-indigo-500/5 shadow-[0_0_12px_rgba(99,102,241,0.3)]' : 'border-slate-800 hover:border-indigo-500/30'}`}
              >
                <div class="mb-2 flex items-center gap-2">
                  <span class="rounded bg-indigo-500/10 px-1.5 py-0.5 text-[9px] font-bold uppercase text-indigo-300">{String(entry.target_lang ?? '')}</span>
                  <span class="text-[9px] text-slate-500">{entryTime(entry.created_at)}</span>
                </div>
                <p class="mb-2 border-l-2 border-slate-700 pl-2 text-[11px] italic text-slate-400">"{String(entry.source_text ?? '')}"</p>
                <div class="text-sm text-slate-200">
                  <KeywordText text={entry.translated_text ?? ''} keywords={(Array.isArray(entry.keywords) ? entry.keywords : []) as Keyword[]} />
                </div>
                <div class={`absolute right-3 top-3 flex gap-1 transition-opacity ${copied || open ? 'opacity-100' : 'opacity-0 group-hover:opacity-90 focus-within:opacity-90'}`}>
                  {FIELDS.map(({ field }) => {
                    const b = fieldButton(entry, field, drawer);
                    const look = b.state === 'active' ? 'border-indigo-600 bg-indigo-600 text-white' : b.state === 'saved' ? 'border-indigo-500/50 text-indigo-400' : 'border-slate-700 text-slate-400 hover:text-white';
                    return (
                      <button key={field} type="button" data-field={field} title={b.title} aria-label={b.title} disabled={b.disabled} class={`rounded border p-1 disabled:opacity-30 ${look}`} onClick={() => void h.openField(entry, field)}>
                        <Icon d={FIELD_ICON[field]} size={12} />
                      </button>
                    );
                  })}
                  <button type="button" data-delete title="Delete this entry" aria-label="Delete this entry" class="rounded border border-slate-700 p-1 text-slate-400 hover:text-rose-400" onClick={() => void removeHistoryEntry(id)}>
                    <Icon d={ICONS.trash} size={12} />
                  </button>
                  <button type="button" data-copy title={copied ? 'Copied!' : 'Copy translation'} aria-label="Copy translation" class="flex items-center gap-1 rounded border border-slate-700 p-1 text-[9px] text-slate-400 hover:text-white" onClick={() => cards.copy(String(entry.translated_text ?? ''), id)}>
                    <Icon d={copied ? ICONS.check : ICONS.copy} size={12} />
                    {copied && 'Copied!'}
                  </button>
                </div>
              </article>
            );
          })
        )}
        <footer class="border-t border-slate-800 pt-3 text-center text-[8px] font-bold uppercase tracking-[0.2em] text-slate-600">End of Transmission</footer>
      </div>

      {drawer && (
        <section
          data-drawer={drawer.field}
          aria-label={drawerTitle}
          class="absolute inset-x-0 bottom-0 z-40 flex max-h-[60%] flex-col rounded-b-xl border-t border-indigo-500/25 bg-[#0d1424] shadow-[0_-10px_30px_rgba(0,0,0,0.5)] motion-safe:animate-drawer-up"
        >
          <div class="flex items-center justify-between px-4 py-2">
            <span class="flex items-center gap-1 text-[9px] font-black uppercase text-indigo-400/80">
              <Icon d={FIELD_ICON[drawer.field]} size={11} />
              {drawerTitle}
            </span>
            <span class="flex items-center gap-2">
              {!drawer.loading && drawer.text !== '' && (
                <button type="button" class="flex items-center gap-1 text-[9px] text-slate-400 hover:text-white" onClick={() => insightCopy.copy(drawer.text, 'drawer')}>
                  <Icon d={insightCopy.copiedId === 'drawer' ? ICONS.check : ICONS.copy} size={11} />
                  Copy insight
                </button>
              )}
              <button type="button" aria-label="Close insight" class="p-0.5 text-slate-400 hover:text-white" onClick={h.closeDrawer}>
                <Icon name="close" size={12} />
              </button>
            </span>
          </div>
          <div class="selectable min-h-[120px] overflow-y-auto px-4 pb-4">
            {drawer.loading ? (
              <div class="flex justify-center py-6">
                <Spinner />
              </div>
            ) : (
              <MarkdownBlock text={drawer.text} />
            )}
          </div>
        </section>
      )}
    </div>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';

export interface WordData {
  definition?: string;
  meaning?: string;
  translation?: string;
  synonyms?: string[];
}

export const POPUP_WIDTH = 224;
const EDGE_MARGIN = 122;
const BELOW_THRESHOLD = 180;
const GAP = 8;
const ARROW_RANGE = 20;

export interface PopupPlacement {
  below: boolean;
  /** Top edge (below) or bottom edge distance from the window's bottom (above), in CSS pixels. */
  offset: number;
  centre: number;
  arrow: boolean;
}

export function placePopup(word: { top: number; bottom: number; left: number; width: number }, viewport: { width: number; height: number }): PopupPlacement {
  const below = word.top < BELOW_THRESHOLD;
  const wordCentre = word.left + word.width / 2;
  const centre = Math.max(EDGE_MARGIN, Math.min(viewport.width - EDGE_MARGIN, wordCentre));
  return {
    below,
    offset: below ? word.bottom + GAP : viewport.height - word.top + GAP,
    centre,
    arrow: Math.abs(centre - wordCentre) <= ARROW_RANGE,
  };
}

export function WordPopup({ word, data }: { word: string; data: WordData }) {
  const [hover, setHover] = useState(false);
  const [pinned, setPinned] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const [placement, setPlacement] = useState<PopupPlacement | null>(null);
  const wordRef = useRef<HTMLSpanElement>(null);
  const popupRef = useRef<HTMLDivElement>(null);
  const open = hover || pinned;

  const measure = () => {
    const el = wordRef.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPlacement(placePopup(r, { width: window.innerWidth, height: window.innerHeight }));
  };

  useEffect(() => {
    if (!pinned) return;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (wordRef.current?.contains(target) || popupRef.current?.contains(target))) return;
      setPinned(false);
    };
    // Escape closes the pinned popup and goes no further: the window's own Escape would hide it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      setPinned(false);
      setHover(false);
    };
    document.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [pinned]);

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(null), 900);
    return () => clearTimeout(t);
  }, [copied]);

  const copyChip = (s: string) => {
    if (!pinned) return;
    navigator.clipboard?.writeText(s).then(
      () => setCopied(s),
      () => undefined,
    );
  };

  const synonyms = Array.isArray(data.synonyms) ? data.synonyms.filter((s) => typeof s === 'string') : [];
  const gloss = data.meaning || data.definition;

  return (
    <span class="relative inline">
      <span
        ref={wordRef}
        data-word-popup={word}
        class={`cursor-help font-medium text-indigo-300 underline underline-offset-2 ${pinned ? 'decoration-solid outline outline-1 outline-indigo-400/30 rounded-sm' : 'decoration-dotted'}`}
        onMouseEnter={() => {
          measure();
          setHover(true);
        }}
        onMouseLeave={() => setHover(false)}
        onClick={() => {
          measure();
          setPinned((p) => !p);
        }}
      >
        {word}
      </span>
      {open && placement && (
        <div
          ref={popupRef}
          role="tooltip"
          class={`selectable fixed z-[9000] w-[224px] rounded-lg border border-slate-700 bg-slate-900/95 p-3 text-left text-xs text-slate-200 shadow-xl ${pinned ? 'pointer-events-auto' : 'pointer-events-none'}`}
          style={{
            left: `${placement.centre - POPUP_WIDTH / 2}px`,
            ...(placement.below ? { top: `${placement.offset}px` } : { bottom: `${placement.offset}px` }),
          }}
        >
          {placement.arrow && (
            <span
              data-arrow
              class={`absolute left-1/2 h-2 w-2 -translate-x-1/2 rotate-45 border-slate-700 bg-slate-900 ${placement.below ? '-top-1 border-l border-t' : '-bottom-1 border-b border-r'}`}
            />
          )}
          <div class="mb-1 text-[10px] font-bold uppercase tracking-widest text-indigo-400">
            Insight {pinned && <span class="text-slate-500">· pinned</span>}
          </div>
          {gloss && <div class="italic text-slate-300">{gloss}</div>}
          {data.translation && <div class="mt-1 font-semibold text-white">{data.translation}</div>}
          {synonyms.length > 0 && (
            <div class="mt-2">
              <div class="text-[10px] uppercase tracking-wider text-slate-500">
                Synonyms {pinned && <span>· click to copy</span>}
              </div>
              <div class="mt-1 flex flex-wrap gap-1">
                {synonyms.map((s) => (
                  <span
                    key={s}
                    class={`rounded px-1.5 py-0.5 ${copied === s ? 'bg-emerald-600 text-white' : 'bg-slate-800 text-slate-300'} ${pinned ? 'cursor-pointer' : ''}`}
                    onClick={() => copyChip(s)}
                  >
                    {s}
                  </span>
                ))}
              </div>
            </div>
          )}
        </div>
      )}
    </span>
  );
}

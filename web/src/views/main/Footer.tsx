// Below the output: the tone chips, then the key hints and the three request buttons.
import { useEffect, useRef } from 'preact/hooks';
import { store } from '../../store/app-store';
import { TONES } from '../../lib/ai';
import type { ViewRefs } from './fit';
import { INSIGHT_TITLE, SUGGEST_TITLE, type Translator } from './model';
import { S } from './signs';

export function ToneChips({ t, preventDrag }: { t: Translator; preventDrag: (e: Event) => void }) {
  const tone = store.translationTone.value;
  const customText = store.customPrompt.value;
  return (
    <div class="mt-2 flex flex-wrap gap-1 opacity-60 hover:opacity-100" onMouseDown={preventDrag}>
      {TONES.map((name) => (
        <button
          key={name}
          type="button"
          data-tone={name}
          class={`flex items-center gap-1 rounded px-2 py-0.5 text-[9px] font-bold uppercase ${tone === name ? 'text-amber-400' : 'text-slate-500'}`}
          onClick={(e) => void t.chooseTone(name, e.currentTarget.getBoundingClientRect())}
        >
          {name === 'custom' && customText.trim() !== '' && <S n="pen" size={9} />}
          {name}
          {name === 'custom' && customText.trim() !== '' && <span class="normal-case">{customText}</span>}
        </button>
      ))}
    </div>
  );
}

// The toasts stand above this row (8 px gap), not over its buttons, where a click aimed at
// Explain or Translate would land on a toast. The layer itself keeps its 24 px elsewhere.
function useToastsAbove() {
  const row = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const layer = document.querySelector<HTMLElement>('[data-toast-layer]');
    const place = () => {
      const top = row.current?.getBoundingClientRect().top;
      if (layer && top !== undefined) layer.style.bottom = `${Math.max(24, Math.round(window.innerHeight - top + 8))}px`;
    };
    place();
    window.addEventListener('resize', place);
    return () => {
      window.removeEventListener('resize', place);
      layer?.style.removeProperty('bottom');
    };
  }, []);
  return row;
}

export function Footer({ t, refs, preventDrag }: { t: Translator; refs: ViewRefs; preventDrag: (e: Event) => void }) {
  const row = useToastsAbove();
  const isLoading = t.isLoading.value;
  const running = isLoading && t.loadingType.value === 'translate';
  const blank = t.inputText.value.trim() === '';
  const translation = t.translation.value;
  const hazardLevel = t.hazardLevel.value;
  const high = hazardLevel === 'high';
  const showing = t.showInsight.value ? t.insightTitle.value : null;
  const isFromCache = t.isFromCache.value;
  const gpuOff = !store.hardwareAcceleration.value;
  const dot =
    hazardLevel === 'safe' ? null : hazardLevel === 'high' ? 'bg-rose-500' : hazardLevel === 'medium' ? 'bg-amber-500' : 'bg-amber-400';
  const dotMotion = gpuOff ? '' : hazardLevel === 'high' ? 'animate-ping' : hazardLevel === 'medium' ? 'animate-pulse' : '';
  const mainLabel = running ? 'Cancel' : isLoading ? 'Wait...' : isFromCache ? 'Refine' : 'Translate';
  return (
    <div ref={row} class="mt-2 flex items-center justify-between" onMouseDown={preventDrag}>
      <div class="text-[9px] uppercase text-slate-600">
        <kbd>ENTER</kbd> Translate · <kbd>ESC</kbd> {isLoading ? 'Cancel' : 'Hide'}
      </div>
      <div class="flex items-center gap-2">
        <button
          type="button"
          title={high ? 'Disabled for high-risk content' : 'Suggestions'}
          aria-label="Suggestions"
          disabled={isLoading || blank || !translation || high}
          class={`rounded p-2 disabled:opacity-40 ${showing === SUGGEST_TITLE ? 'bg-indigo-600/80 text-white' : 'text-slate-400'}`}
          onClick={() => void t.startInsight('suggest')}
        >
          <S n="bulb" size={14} />
        </button>
        <button
          ref={refs.explain}
          type="button"
          title="Contextual learning"
          disabled={isLoading || blank}
          class={`flex items-center gap-1 rounded px-3 py-2 text-[10px] font-bold uppercase disabled:opacity-40 ${showing === INSIGHT_TITLE ? 'bg-indigo-600/80 text-white' : 'text-slate-300'}`}
          onClick={() => void t.startInsight('explain')}
        >
          {dot ? <span data-hazard-dot={hazardLevel} class={`h-2 w-2 rounded-full ${dot} ${dotMotion}`} /> : <S n="sparkles" size={12} />}
          Explain
        </button>
        <button
          type="button"
          data-main-button
          disabled={!running && (isLoading || blank)}
          class="min-w-[130px] rounded-lg bg-indigo-600 px-4 py-2 text-xs font-bold uppercase tracking-wider text-white hover:bg-indigo-500 disabled:opacity-40"
          onClick={() => (running ? t.cancelTranslation() : void t.handleTranslate(t.inputText.value, { skipCache: isFromCache }))}
        >
          {mainLabel}
        </button>
      </div>
    </div>
  );
}

// The output box: the loading overlay, the error panel, or the result with its risk banner.
import { invoke } from '../../bridge';
import { KeywordText } from '../../lib/render/KeywordText';
import { Spinner } from '../../components/Spinner';
import type { ViewRefs } from './fit';
import { CONFIG_ERROR, CONFIG_HINT } from './logic';
import type { Translator } from './model';
import { S } from './signs';

export interface CopyFeedback {
  copiedId: string | null;
  copy: (text: string, id: string) => void;
}

export function OutputBox({ t, refs, feedback }: { t: Translator; refs: ViewRefs; feedback: CopyFeedback }) {
  const translation = t.translation.value;
  const error = t.error.value;
  const hazardLevel = t.hazardLevel.value;
  const hazardReason = t.hazardReason.value;
  const running = t.isLoading.value && t.loadingType.value === 'translate';
  const high = hazardLevel === 'high';
  const { copiedId, copy } = feedback;
  return (
    <div ref={refs.output} data-zone="result" data-surface="output" class="relative flex min-h-[120px] flex-1 flex-col rounded-lg border border-dashed border-slate-700 p-3">
      {running && (
        <div role="status" aria-live="polite" class="absolute inset-0 z-10 flex flex-col items-center justify-center gap-2 bg-slate-950/70">
          <Spinner />
          <span class="text-[10px] font-bold uppercase tracking-widest text-indigo-300">Mirel Translating...</span>
          <button type="button" aria-label="Cancel translation" class="text-[10px] text-slate-400 hover:text-white" onClick={t.cancelTranslation}>
            Cancel
          </button>
        </div>
      )}
      {error ? (
        <div data-error-panel class="selectable text-xs text-rose-300">
          <div class="font-bold">Mirel Error:</div>
          <div data-error-text>{error}</div>
          {error === CONFIG_ERROR && <div data-config-hint class="mt-1 text-slate-400">{CONFIG_HINT}</div>}
          <div class="mt-2 flex gap-2">
            <button type="button" class="rounded bg-rose-500/20 px-2 py-1" onClick={() => void t.handleTranslate(t.inputText.value)}>
              Retry
            </button>
            <button type="button" class="px-2 py-1 text-slate-400" onClick={() => invoke('open_settings').catch(() => undefined)}>
              Need help? → Support
            </button>
          </div>
        </div>
      ) : translation ? (
        <div ref={refs.scroll} class={`selectable min-h-0 flex-1 overflow-y-auto text-sm text-slate-100 ${copiedId === 'translation' ? 'shadow-[0_0_12px_rgba(99,102,241,0.4)]' : ''}`}>
          <div data-translation>
            <KeywordText text={translation} keywords={t.keywords.value} highlights={t.outputHighlights.value} />
          </div>
          {(hazardLevel === 'high' || hazardLevel === 'medium') && (
            <div data-hazard={hazardLevel} class={`mt-2 flex items-start gap-2 rounded p-2 text-[11px] ${high ? 'bg-rose-900/30 text-rose-300' : 'bg-amber-900/30 text-amber-300'}`}>
              <S n={high ? 'octagon' : 'triangle'} size={12} />
              <div>
                <div class="font-bold">{high ? 'High Cultural Risk' : 'Cultural Nuance'}</div>
                {hazardReason && <i>{hazardReason}</i>}
              </div>
            </div>
          )}
          <div class="mt-2 flex justify-end gap-2 text-[10px] text-slate-500">
            {t.inputText.value === '' && (
              <button type="button" onClick={t.clearOutput}>
                Clear result
              </button>
            )}
            <button type="button" aria-label="Copy translation" onClick={() => copy(translation, 'translation')}>
              {copiedId === 'translation' ? <S n="check" size={12} /> : 'Copy translation'}
            </button>
          </div>
        </div>
      ) : (
        <div class="text-xs italic text-slate-600">{t.isPulsing.value ? 'Mirel detected a copy...' : 'Insight will appear here...'}</div>
      )}
    </div>
  );
}

// The language bar: source and target, Auto, swap, the pin, and the status marks.
import { LanguagePicker } from '../../components/LanguagePicker';
import { store } from '../../store/app-store';
import type { Translator } from './model';
import { S } from './signs';

export function LanguageBar({ t, preventDrag }: { t: Translator; preventDrag: (e: Event) => void }) {
  const sourceLang = store.sourceLang.value || 'Auto';
  const recent = store.recentTargetLangs.value;
  const detected = t.detectedSourceLang.value;
  const keepOpen = store.keepGhostOpen.value;
  const pinned = t.pinned.value;
  const shownPinned = pinned || keepOpen;
  const online = t.online.value;
  const lastSource = store.lastSourceLang.value;
  const autoTitle = sourceLang !== 'Auto' ? 'Switch to Auto-detect' : lastSource ? `Auto-detect — press again for ${lastSource}` : 'Auto-detect source language';
  return (
    <div class="mb-2 flex items-center justify-end gap-2 border-b border-slate-800 pb-2 text-[10px]" onMouseDown={preventDrag}>
      <LanguagePicker label="source" variant="ghost" currentLang={sourceLang} recentLangs={recent} onSelect={(l) => void t.chooseSource(l)} />
      <button type="button" title={autoTitle} class={`rounded px-1.5 py-0.5 font-bold ${sourceLang === 'Auto' ? 'bg-indigo-500/20 text-indigo-300' : 'text-slate-500'}`} onClick={() => void t.pressAuto()}>
        Auto
      </button>
      {sourceLang === 'Auto' && detected && (
        <span data-detected title={`Detected: ${detected}`} class="text-slate-400">
          · {detected}
        </span>
      )}
      <button
        type="button"
        disabled={sourceLang === 'Auto'}
        title={sourceLang === 'Auto' ? 'Set a source language to swap' : 'Swap source & target'}
        class="flex items-center gap-1 font-bold text-slate-500 hover:text-white disabled:opacity-40"
        onClick={() => void t.swap()}
      >
        <S n="swap" size={10} /> SWAP
      </button>
      <LanguagePicker label="target" variant="ghost" currentLang={store.targetLang.value} recentLangs={recent} onSelect={(l) => void t.chooseTarget(l)} />
      <button
        type="button"
        data-pin={shownPinned ? 'on' : 'off'}
        disabled={keepOpen}
        title={keepOpen ? 'Kept open (Settings)' : pinned ? 'Unpin (auto-hide on outside click)' : 'Pin (keep open)'}
        class={`p-1 ${shownPinned ? 'text-indigo-400' : 'text-slate-500'} ${keepOpen ? 'opacity-40' : ''}`}
        onClick={t.togglePin}
      >
        <S n="pin" size={12} />
      </button>
      {store.isSavingHistory.value && <span class="text-slate-500">Saving...</span>}
      <span title={online ? 'Internet Connected' : 'Internet Offline - AI Unavailable'} class={`h-1.5 w-1.5 rounded-full ${online ? 'bg-emerald-500' : 'bg-rose-500'}`} />
      {t.isFromCache.value && <span class="rounded bg-indigo-500/20 px-1.5 py-0.5 font-bold uppercase text-indigo-300">Cached</span>}
    </div>
  );
}

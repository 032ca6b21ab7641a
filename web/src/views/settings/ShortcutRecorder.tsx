import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { NEEDS_MODIFIER_TEXT, SHORTCUTS, refreshShortcutStatus, shortcutStatus, type ShortcutId } from '../../services/shortcut-status';
import { disableShortcuts, enableShortcuts } from '../../store/actions';
import { store } from '../../store/app-store';
import { fieldLabel } from './parts';
import { hasCommandModifier, heldAfter, isModifierKey, noKeyText, sameCombination, shortcutCaps, shortcutText, takenText } from './logic';

const STORED = { summon: store.summonShortcut, snipe: store.snipeShortcut, translateScreen: store.translateScreenShortcut };

/** The row of another shortcut that already has this combination, if any. */
function holderOf(id: ShortcutId, text: string): string | null {
  const holder = SHORTCUTS.find((s) => s.id !== id && sameCombination(STORED[s.id].value, text));
  return holder ? holder.label : null;
}

/** The recorder that takes keys now; only one records at a time. */
export const activeRecorder = signal<string | null>(null);

export function ShortcutRecorder({ id, label, shortcut, fallback, save }: {
  id: string;
  label: string;
  shortcut: string;
  fallback: string;
  save: (shortcut: string) => Promise<void>;
}) {
  const recording = activeRecorder.value === id;
  const [held, setHeld] = useState<string[]>([]);
  // Why the last keys were not taken (no Ctrl, Alt or Win; another row's combination; no key
  // arrived); the recording goes on.
  const [notice, setNotice] = useState<string | null>(null);
  // The modifiers of the current hold, and whether a key came with them.
  const hold = useRef<{ peak: string[]; key: boolean }>({ peak: [], key: false });
  const statusId: ShortcutId = id === 'translate-screen' ? 'translateScreen' : (id as ShortcutId);
  const refused = shortcutStatus.value[statusId];

  const saveRef = useRef(save);
  saveRef.current = save;
  // Listening from the start, not from the next render: a key pressed right after the click is
  // already the recorder's.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (activeRecorder.value !== id) return;
      // Withheld from the page, so Escape here never hides the window.
      e.preventDefault();
      e.stopPropagation();
      if (e.type === 'keyup' || isModifierKey(e.key)) {
        const names = heldAfter(e);
        setHeld(names);
        if (e.type === 'keydown') {
          if (names.length > hold.current.peak.length) hold.current.peak = names;
        } else if (names.length === 0) {
          const { peak, key } = hold.current;
          hold.current = { peak: [], key: false };
          if (!key && peak.some((m) => m !== 'Shift')) setNotice(noKeyText(peak));
        }
        return;
      }
      hold.current.key = true;
      if (e.key === 'Escape') {
        activeRecorder.value = null;
        void enableShortcuts().finally(refreshShortcutStatus);
        return;
      }
      if (!hasCommandModifier(e)) {
        setNotice(NEEDS_MODIFIER_TEXT);
        return;
      }
      const text = shortcutText(e);
      const holder = holderOf(statusId, text);
      if (holder) {
        setNotice(takenText(holder));
        return;
      }
      activeRecorder.value = null;
      void saveRef.current(text).finally(refreshShortcutStatus);
    };
    void refreshShortcutStatus();
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('keyup', onKey, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('keyup', onKey, true);
    };
  }, [id]);

  const start = () => {
    if (recording) return;
    setHeld([]);
    setNotice(null);
    hold.current = { peak: [], key: false };
    activeRecorder.value = id;
    // A registered combination must not fire while it is being recorded.
    void disableShortcuts();
  };

  const caps = recording ? held : shortcutCaps(shortcut);
  return (
    <div data-recorder={id}>
      <div class="mb-2 flex items-center justify-between">
        <span class={fieldLabel}>{label}</span>
        {!recording && shortcut !== fallback && (
          <button type="button" title="Reset to default" class="flex items-center gap-1 text-[10px] text-indigo-400 hover:text-indigo-300" onClick={() => void save(fallback).finally(refreshShortcutStatus)}>
            <svg width="10" height="10" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.5" stroke-linecap="round" aria-hidden="true">
              <path d="M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5" />
            </svg>
            Reset
          </button>
        )}
      </div>
      <button
        type="button"
        aria-label={`${label} shortcut`}
        class={`flex h-10 w-full items-center justify-between rounded-xl border px-3 ${recording ? 'animate-pulse border-indigo-500 shadow-[0_0_15px_rgba(99,102,241,0.2)]' : refused ? 'border-rose-500/60 bg-slate-900 hover:border-rose-400' : 'border-slate-700 bg-slate-900 hover:border-slate-500'}`}
        onClick={start}
      >
        <span class="flex gap-1">
          {caps.length === 0 && recording ? (
            <span class="text-xs italic text-slate-400">Press combination...</span>
          ) : (
            caps.map((c) => (
              <kbd key={c} class="rounded border border-slate-600 bg-slate-800 px-2 py-0.5 font-mono text-[11px] font-bold text-slate-200">
                {c}
              </kbd>
            ))
          )}
        </span>
        <span class={`text-[10px] font-bold ${recording ? 'text-rose-400' : 'text-slate-500'}`}>{recording ? 'REC' : 'Edit'}</span>
      </button>
      {recording && notice && (
        <div class="mt-1 text-[10px] text-rose-400" role="alert">
          {notice}
        </div>
      )}
      {recording && !notice && <div class="mt-1 animate-bounce text-[10px] text-indigo-300">Press keys or ESC to cancel</div>}
      {!recording && refused && (
        <div class="mt-1 text-[10px] text-rose-400" data-shortcut-refused>
          Not working: {refused.error}
        </div>
      )}
    </div>
  );
}

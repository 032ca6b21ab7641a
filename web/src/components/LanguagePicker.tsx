import { useRef, useState } from 'preact/hooks';
import { Icon } from '../lib/icons';
import { invoke } from '../bridge';
import { openFlyout, type FlyoutAnchor } from '../services/flyout';

export type PickerVariant = 'ghost' | 'settings';

export const LANGUAGE_LIST_HEIGHT = 300;
export const GHOST_LIST_WIDTH = 190;

/** Where the list opens for a chip at rect (CSS pixels of the opener). */
export function languageListAnchor(rect: { left: number; right: number; bottom: number; width: number }, variant: PickerVariant): FlyoutAnchor {
  const width = variant === 'ghost' ? GHOST_LIST_WIDTH : Math.max(GHOST_LIST_WIDTH, rect.width);
  return {
    clientX: variant === 'ghost' ? rect.right - width : rect.left,
    clientY: rect.bottom + 4,
    width,
    height: LANGUAGE_LIST_HEIGHT,
  };
}

export interface LanguagePickerProps {
  currentLang: string;
  recentLangs: readonly string[];
  onSelect: (lang: string) => void;
  variant: PickerVariant;
  className?: string;
  preventDrag?: (e: Event) => void;
  /** Names the chip for tests and assistive technology. */
  label?: string;
}

const LOOK: Record<PickerVariant, string> = {
  ghost:
    'gap-1 rounded border border-slate-700/30 bg-slate-800/40 px-2 py-0.5 text-[10px] font-bold text-slate-400 backdrop-blur-sm hover:bg-slate-700/60',
  settings: 'w-full justify-between rounded-xl border border-slate-700 bg-slate-900 px-4 py-2 text-xs font-medium text-slate-300 hover:border-slate-500',
};

export function LanguagePicker({ currentLang, recentLangs, onSelect, variant, className, preventDrag, label }: LanguagePickerProps) {
  const [open, setOpen] = useState(false);
  const openRef = useRef(false);
  const chip = useRef<HTMLButtonElement>(null);
  const mark = (v: boolean) => {
    openRef.current = v;
    setOpen(v);
  };
  const onClick = async () => {
    if (openRef.current) {
      mark(false);
      // The flyout's own close (hide_flyout); the waiting openFlyout then yields null.
      void invoke('hide_flyout').catch(() => undefined);
      return;
    }
    const el = chip.current;
    if (!el) return;
    mark(true);
    let value: unknown = null;
    try {
      value = await openFlyout(languageListAnchor(el.getBoundingClientRect(), variant), {
        kind: 'language-list',
        current: currentLang,
        recent: [...recentLangs],
      });
    } catch (err) {
      console.error('Language list failed:', err);
    }
    mark(false);
    if (typeof value === 'string' && value !== '') onSelect(value);
  };
  return (
    <div class={className}>
      <button ref={chip} type="button" aria-label={label} data-picker={label} aria-expanded={open} class={`flex items-center ${LOOK[variant]}`} onMouseDown={preventDrag} onClick={onClick}>
        <span>{currentLang}</span>
        <span class={`opacity-50 transition-transform ${open ? 'rotate-180' : ''}`}>
          <Icon d="m6 9 6 6 6-6" size={10} strokeWidth={2.5} />
        </span>
      </button>
    </div>
  );
}

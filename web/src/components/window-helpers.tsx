// Helpers that every borderless window shares: dragging, minimising, keyboard and copy feedback.
import type { JSX, TargetedKeyboardEvent } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge';

export interface DragStrip {
  startDrag: () => void;
  preventDrag: (e: Event) => void;
  DragHandle: () => JSX.Element;
}

// One strip per height for the page's life: a component made anew on every render would be a
// new type to Preact each time, which remounts it.
const strips = new Map<number, DragStrip>();

export function dragStrip(height: number): DragStrip {
  const known = strips.get(height);
  if (known) return known;
  const startDrag = () => {
    invoke('start_drag').catch(() => undefined);
  };
  const preventDrag = (e: Event) => e.stopPropagation();
  const DragHandle = () => (
    <div
      data-drag-handle
      class="absolute inset-x-0 top-0 z-50 cursor-move select-none"
      style={{ height: `${height}px` }}
      onMouseDown={startDrag}
    />
  );
  const strip = { startDrag, preventDrag, DragHandle };
  strips.set(height, strip);
  return strip;
}

export function MinimizeButton({
  preventDrag,
  onClick,
  className,
}: {
  preventDrag: (e: Event) => void;
  onClick?: () => void;
  className?: string;
}) {
  return (
    <button
      type="button"
      title="Minimize"
      class={className ?? 'absolute right-2 top-1 z-[60] px-2 text-slate-400 hover:text-white'}
      onMouseDown={preventDrag}
      onClick={() => (onClick ? onClick() : invoke('hide_window').catch(() => undefined))}
    >
      <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
        <path d="M2 6h8" stroke="currentColor" stroke-width="2" stroke-linecap="round" />
      </svg>
    </button>
  );
}

export interface WindowKeyOptions {
  onEscape?: () => boolean;
  onEnter?: () => void;
}

export function useWindowKeys(options: WindowKeyOptions = {}) {
  const latest = useRef(options);
  latest.current = options;
  const handleKeyDown = useCallback((e: KeyboardEvent | TargetedKeyboardEvent<HTMLElement>) => {
    const { onEscape, onEnter } = latest.current;
    if (e.key === 'Escape') {
      // Taken either way: a key the page leaves unhandled goes back to the window, which
      // closes on Escape.
      e.preventDefault();
      if (onEscape && onEscape()) return;
      invoke('hide_window').catch(() => undefined);
    } else if (e.key === 'Enter' && !e.shiftKey && onEnter) {
      e.preventDefault();
      onEnter();
    }
  }, []);
  return { handleKeyDown };
}

export function useCopyFeedback(feedbackMs = 2000) {
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = useCallback(
    (text: string, id: string) => {
      navigator.clipboard?.writeText(text).catch(() => undefined);
      setCopiedId(id);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopiedId(null), feedbackMs);
    },
    [feedbackMs],
  );
  return { copiedId, copy };
}

// The overlays load the key guard alone; every other view gets it from here.
export { useBlockDevtoolsKeys, isDevtoolsKey } from '../lib/devtools-keys';

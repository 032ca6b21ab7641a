// Keeping the main window fitted to what the translator shows.
import { effect } from '@preact/signals';
import { createRef } from 'preact';
import { useEffect } from 'preact/hooks';
import { invoke } from '../../bridge';
import { currentScaleFactor } from '../../bridge/geometry';
import { fittedHeight, fittedWidth } from './logic';
import type { Translator } from './model';

/** The elements of the drawn view that focus and fitting reach. */
export function createViewRefs() {
  return {
    view: createRef<HTMLDivElement>(),
    input: createRef<HTMLTextAreaElement>(),
    inputBox: createRef<HTMLDivElement>(),
    output: createRef<HTMLDivElement>(),
    scroll: createRef<HTMLDivElement>(),
    pane: createRef<HTMLDivElement>(),
    paneHead: createRef<HTMLDivElement>(),
    paneBody: createRef<HTMLDivElement>(),
    explain: createRef<HTMLButtonElement>(),
  };
}

export type ViewRefs = ReturnType<typeof createViewRefs>;

/** After every change of the input, the translation, the pane's text or its visibility, in the next frame. */
export function useWindowFit(t: Translator, refs: ViewRefs): void {
  useEffect(() => {
    const f = { run: 0, overhead: null as number | null, lastHeight: null as number | null, lastPane: false, remembered: null as number | null };
    return effect(() => {
      void t.inputText.value;
      void t.translation.value;
      void t.insightText.value;
      const paneOpen = t.showInsight.value;
      // Runs carry a number, so a slower earlier run never sizes the window after a later one.
      const run = ++f.run;
      const frame = requestAnimationFrame(async () => {
        const view = refs.view.current;
        const inputBox = refs.inputBox.current;
        const out = refs.output.current;
        if (!view || !inputBox || !out) return;
        // Measured afresh until the output box first grows past its minimum, then kept.
        let useOverhead = f.overhead ?? 0;
        if (f.overhead === null) {
          useOverhead = view.clientHeight - inputBox.offsetHeight - out.offsetHeight;
          if (out.offsetHeight > 120) f.overhead = useOverhead;
        }
        let content: number;
        if (paneOpen && refs.paneBody.current) content = refs.paneBody.current.scrollHeight + (refs.paneHead.current?.offsetHeight ?? 0);
        else {
          const sc = refs.scroll.current;
          if (sc) {
            const old = sc.style.height;
            sc.style.height = 'auto';
            content = sc.scrollHeight;
            sc.style.height = old;
          } else content = 120;
        }
        const height = fittedHeight(useOverhead, inputBox.offsetHeight, content);
        if (f.lastHeight !== null && f.lastPane === paneOpen && Math.abs(height - f.lastHeight) < 4) return;
        try {
          const scale = await currentScaleFactor();
          if (run !== f.run) return;
          const { width, remembered } = fittedWidth(paneOpen, window.innerWidth, f.remembered);
          f.remembered = remembered;
          f.lastHeight = height;
          f.lastPane = paneOpen;
          await invoke('plugin:window|set_size', { width: Math.round(width * scale), height: Math.round(height * scale) });
        } catch (err) {
          console.error('Ghost auto-resize failed:', err);
          f.lastHeight = null;
        }
      });
      return () => cancelAnimationFrame(frame);
    });
  }, [t, refs]);
}

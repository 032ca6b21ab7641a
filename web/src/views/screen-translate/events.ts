// The core's events to the overlay (a choice, a run's start, its segments and a recognition
// failure), the window's scale and the guard against a scan that never reports.
import { batch } from '@preact/signals';
import { invoke, listen, type Unlisten } from '../../bridge';
import { isTranslatableSegment, type ViewSegment } from './logic';
import { cancelQueue, flashCheck, num, resetRun, takeQueue, type OverlayState } from './state';
import type { TranslationActions } from './translate';

export const QUEUE_DELAY_MS = 120;
export const GUARD_DELAY_MS = 30_000;
export const GUARD_TEXT = "Scan didn't complete — hit Retry, or Escape to quit.";

function toViewSegment(raw: unknown, tile: unknown, index: number): ViewSegment {
  const s = (raw ?? {}) as Record<string, unknown>;
  const b = (s.bbox ?? {}) as Record<string, unknown>;
  return {
    id: `${num(tile)}-${index}`,
    text: typeof s.text === 'string' ? s.text : '',
    bbox: { x: num(b.x), y: num(b.y), w: num(b.w), h: num(b.h) },
    lineHeight: num(s.lineHeight),
    confidence: typeof s.confidence === 'number' ? s.confidence : null,
    bg: typeof s.bg === 'string' ? s.bg : null,
    source: typeof s.source === 'string' ? s.source : null,
  };
}

export function eventActions(s: OverlayState, { translateRun }: Pick<TranslationActions, 'translateRun'>) {
  const run = s.run;

  function onChoiceStart() {
    batch(() => {
      s.mode.value = 'choice';
      resetRun(s);
      s.picture.value = null;
      s.captureRect.value = null;
      s.backdropGeneration.value += 1;
    });
  }

  function onStart(payload: unknown) {
    const p = (payload ?? {}) as Record<string, unknown>;
    run.eventSeen = true;
    batch(() => {
      s.mode.value = 'running';
      resetRun(s);
      s.scale.value = num(p.scale_factor, 1) > 0 ? num(p.scale_factor, 1) : 1;
      s.picture.value = typeof p.background_image === 'string' ? p.background_image : null;
      // Without a compositor the core keeps the display of this very capture behind it.
      s.backdropGeneration.value += 1;
      const r = (p.capture_rect ?? null) as Record<string, unknown> | null;
      s.captureRect.value = r ? { x: num(r.x), y: num(r.y), w: num(r.w), h: num(r.h) } : null;
    });
    invoke('clear_shortcuts').catch(() => undefined);
  }

  function onSegments(payload: unknown) {
    const p = (payload ?? {}) as Record<string, unknown>;
    run.eventSeen = true;
    const list = Array.isArray(p.segments) ? p.segments : [];
    s.received.value += list.length;
    const kept = list.map((seg, i) => toViewSegment(seg, p.tileIndex, i)).filter((seg) => isTranslatableSegment(seg.text));
    if (kept.length) {
      s.pending.value = [...s.pending.value, ...kept];
      run.queue.push(...kept);
      cancelQueue(s);
      run.queueTimer = setTimeout(() => {
        run.queueTimer = null;
        void translateRun(takeQueue(s));
      }, QUEUE_DELAY_MS);
    }
    if (p.done === true) {
      cancelQueue(s);
      void translateRun(takeQueue(s));
      s.done.value = true;
      flashCheck(s);
    }
  }

  function onSourceError(payload: unknown) {
    const m = (payload ?? {}) as Record<string, unknown>;
    batch(() => {
      s.scanError.value = typeof m.message === 'string' && m.message !== '' ? m.message : 'OCR failed to start.';
      s.done.value = true;
    });
  }

  /** Listens from page load to unload; the returned function undoes it all. */
  function start(): () => void {
    let alive = true;
    const removers: Unlisten[] = [];
    const keep = (u: Unlisten) => (alive ? removers.push(u) : u());
    void listen('screen-capture-choice-start', onChoiceStart).then(keep);
    void listen('screen-translate-start', (e) => onStart(e.payload)).then(keep);
    void listen('screen-translate-segments', (e) => onSegments(e.payload)).then(keep);
    void listen('screen-translate-source-error', (e) => onSourceError(e.payload)).then(keep);
    invoke<unknown>('plugin:window|scale_factor').then(
      (v) => {
        if (typeof v === 'number' && v > 0 && !run.eventSeen) s.scale.value = v;
      },
      () => undefined,
    );
    invoke('clear_shortcuts').catch(() => undefined);
    const guard = setTimeout(() => {
      if (run.eventSeen) return;
      batch(() => {
        s.scanError.value = GUARD_TEXT;
        s.done.value = true;
      });
    }, GUARD_DELAY_MS);
    return () => {
      alive = false;
      clearTimeout(guard);
      cancelQueue(s);
      if (run.flashTimer) clearTimeout(run.flashTimer);
      removers.forEach((u) => u());
    };
  }

  return { start };
}

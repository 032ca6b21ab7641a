// The overlay's state: the signals the view draws, and what a run keeps beside them. Every
// concern of the model (the translations, the captures, the window's events) works on this one
// record.
import { computed, signal } from '@preact/signals';
import type { ZoneRect } from '../../lib/zone';
import type { TranslatedSegment, ViewSegment } from './logic';

export type Mode = 'choice' | 'selecting' | 'running';

export interface CaptureRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const DONE_FLASH_MS = 1_500;

export const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

export function createOverlayState() {
  const mode = signal<Mode>('choice');
  const scale = signal(1);
  const pending = signal<ViewSegment[]>([]);
  const translated = signal<TranslatedSegment[]>([]);
  const received = signal(0);
  const scanError = signal<string | null>(null);
  const translationError = signal<string | null>(null);
  const done = signal(false);
  const doneFlash = signal(false);

  const message = computed<{ kind: 'error' | 'status' | 'finished'; text: string; sign?: 'spin' | 'check' } | null>(() => {
    const error = scanError.value ?? translationError.value;
    if (error) return { kind: 'error', text: error };
    if (!done.value && received.value === 0) return { kind: 'status', text: 'Scanning…', sign: 'spin' };
    if (pending.value.length > 0) return { kind: 'status', text: 'Translating…', sign: 'spin' };
    if (doneFlash.value) return { kind: 'status', text: 'Done', sign: 'check' };
    if (done.value && received.value === 0) return { kind: 'finished', text: 'No text found' };
    if (done.value && received.value > 0 && translated.value.length === 0) return { kind: 'finished', text: 'Nothing to translate' };
    return null;
  });

  return {
    mode,
    scale,
    pending,
    translated,
    received,
    scanError,
    translationError,
    done,
    targetLang: signal('French'),
    picture: signal<string | null>(null),
    captureRect: signal<CaptureRect | null>(null),
    doneFlash,
    // Bumped by every choice and run, so a new backdrop picture is fetched for it.
    backdropGeneration: signal(0),
    message,
    run: {
      // Each run and each language change takes a new number; a reply of an older one is dropped.
      generation: 0,
      lastZone: null as ZoneRect | null,
      queue: [] as ViewSegment[],
      queueTimer: null as ReturnType<typeof setTimeout> | null,
      eventSeen: false,
      flashTimer: null as ReturnType<typeof setTimeout> | null,
    },
  };
}

export type OverlayState = ReturnType<typeof createOverlayState>;

export function cancelQueue(s: OverlayState): void {
  if (s.run.queueTimer) clearTimeout(s.run.queueTimer);
  s.run.queueTimer = null;
}

export function takeQueue(s: OverlayState): ViewSegment[] {
  const q = s.run.queue;
  s.run.queue = [];
  return q;
}

/** "Done" for a moment once the last batch of a finished scan is drawn. */
export function flashCheck(s: OverlayState): void {
  if (s.done.value && s.pending.value.length === 0 && s.translated.value.length > 0 && !s.doneFlash.value) {
    s.doneFlash.value = true;
    if (s.run.flashTimer) clearTimeout(s.run.flashTimer);
    s.run.flashTimer = setTimeout(() => (s.doneFlash.value = false), DONE_FLASH_MS);
  }
}

/** A new run: the older one's replies are dropped and its results cleared. */
export function resetRun(s: OverlayState): void {
  s.run.generation += 1;
  s.run.queue = [];
  cancelQueue(s);
  s.pending.value = [];
  s.translated.value = [];
  s.received.value = 0;
  s.scanError.value = null;
  s.translationError.value = null;
  s.done.value = false;
  s.doneFlash.value = false;
}

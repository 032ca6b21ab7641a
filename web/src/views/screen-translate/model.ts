// The screen-translate overlay's state and its runs: the choice, the capture commands, the
// segments' filter and queue, the batched translations and the exits.
import { batch, computed, signal } from '@preact/signals';
import { invoke, listen, type Unlisten } from '../../bridge';
import { reasonText } from '../../lib/reason';
import { characterBudget, hasBackendConfig } from '../../lib/ai';
import type { ZoneRect } from '../../lib/zone';
import { enableShortcuts } from '../../store/shortcuts';
import {
  drawableTranslation,
  isTranslatableSegment,
  splitSegmentBatches,
  translateSegmentBatch,
  type TranslatedSegment,
  type ViewSegment,
} from './logic';

export type Mode = 'choice' | 'selecting' | 'running';

export interface CaptureRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const QUEUE_DELAY_MS = 120;
export const GUARD_DELAY_MS = 30_000;
export const DONE_FLASH_MS = 1_500;
export const GUARD_TEXT = "Scan didn't complete — hit Retry, or Escape to quit.";
export const NO_BACKEND_TEXT =
  'Screen translation needs the hosted backend; your own API key does not apply to it. To set one up, see "Pointing a build at a hosted backend" in the README.';

const num = (v: unknown, d = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : d);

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

export function createOverlay() {
  const mode = signal<Mode>('choice');
  const scale = signal(1);
  const pending = signal<ViewSegment[]>([]);
  const translated = signal<TranslatedSegment[]>([]);
  const received = signal(0);
  const scanError = signal<string | null>(null);
  const translationError = signal<string | null>(null);
  const done = signal(false);
  const targetLang = signal('French');
  const picture = signal<string | null>(null);
  const captureRect = signal<CaptureRect | null>(null);
  const doneFlash = signal(false);
  // Bumped by every choice and run, so a new backdrop picture is fetched for it.
  const backdropGeneration = signal(0);

  let lastZone: ZoneRect | null = null;
  let generation = 0;
  let queue: ViewSegment[] = [];
  let queueTimer: ReturnType<typeof setTimeout> | null = null;
  let eventSeen = false;
  let flashTimer: ReturnType<typeof setTimeout> | null = null;

  const cancelQueue = () => {
    if (queueTimer) clearTimeout(queueTimer);
    queueTimer = null;
  };
  const takeQueue = () => {
    const q = queue;
    queue = [];
    return q;
  };

  const flashCheck = () => {
    if (done.value && pending.value.length === 0 && translated.value.length > 0 && !doneFlash.value) {
      doneFlash.value = true;
      if (flashTimer) clearTimeout(flashTimer);
      flashTimer = setTimeout(() => (doneFlash.value = false), DONE_FLASH_MS);
    }
  };

  const withoutIds = (list: ViewSegment[], ids: Set<string>) => list.filter((s) => !ids.has(s.id));

  async function translateRun(segments: ViewSegment[]): Promise<void> {
    if (segments.length === 0) return;
    const g = generation;
    const lang = targetLang.value;
    // Both reads at once: one round trip through the core less before the first request.
    const [tone, custom] = await Promise.all([
      invoke<unknown>('get_translation_tone').catch(() => 'natural'),
      invoke<unknown>('get_custom_prompt').catch(() => ''),
    ]);
    const toneText = typeof tone === 'string' ? tone : 'natural';
    const customText = typeof custom === 'string' ? custom : '';
    const toneArg = toneText === 'natural' || toneText === 'custom' ? null : toneText;
    const customArg = toneText === 'custom' && customText !== '' ? customText : null;
    for (const part of splitSegmentBatches(segments, characterBudget)) {
      if (g !== generation) return;
      const ids = new Set(part.map((s) => s.id));
      try {
        const result = await translateSegmentBatch(
          part.map((s) => ({ id: s.id, text: s.text })),
          lang,
          'Auto',
          toneArg,
          customArg,
        );
        if (g !== generation) return;
        const add: TranslatedSegment[] = [];
        for (const s of part) {
          const t = drawableTranslation(s.text, result.get(s.id));
          if (t !== null) add.push({ ...s, translation: t });
        }
        batch(() => {
          pending.value = withoutIds(pending.value, ids);
          if (add.length) translated.value = [...translated.value, ...add];
        });
      } catch (err) {
        if (g !== generation) return;
        batch(() => {
          translationError.value = reasonText(err);
          pending.value = withoutIds(pending.value, ids);
        });
      }
      flashCheck();
    }
  }

  function resetRun() {
    generation += 1;
    queue = [];
    cancelQueue();
    pending.value = [];
    translated.value = [];
    received.value = 0;
    scanError.value = null;
    translationError.value = null;
    done.value = false;
    doneFlash.value = false;
  }

  function onChoiceStart() {
    batch(() => {
      mode.value = 'choice';
      resetRun();
      picture.value = null;
      captureRect.value = null;
      backdropGeneration.value += 1;
    });
  }

  function onStart(payload: unknown) {
    const p = (payload ?? {}) as Record<string, unknown>;
    eventSeen = true;
    batch(() => {
      mode.value = 'running';
      resetRun();
      scale.value = num(p.scale_factor, 1) > 0 ? num(p.scale_factor, 1) : 1;
      picture.value = typeof p.background_image === 'string' ? p.background_image : null;
      // Without a compositor the core keeps the display of this very capture behind it.
      backdropGeneration.value += 1;
      const r = (p.capture_rect ?? null) as Record<string, unknown> | null;
      captureRect.value = r ? { x: num(r.x), y: num(r.y), w: num(r.w), h: num(r.h) } : null;
    });
    invoke('clear_shortcuts').catch(() => undefined);
  }

  function onSegments(payload: unknown) {
    const p = (payload ?? {}) as Record<string, unknown>;
    eventSeen = true;
    const list = Array.isArray(p.segments) ? p.segments : [];
    received.value += list.length;
    const kept = list.map((s, i) => toViewSegment(s, p.tileIndex, i)).filter((s) => isTranslatableSegment(s.text));
    if (kept.length) {
      pending.value = [...pending.value, ...kept];
      queue.push(...kept);
      cancelQueue();
      queueTimer = setTimeout(() => {
        queueTimer = null;
        void translateRun(takeQueue());
      }, QUEUE_DELAY_MS);
    }
    if (p.done === true) {
      cancelQueue();
      void translateRun(takeQueue());
      done.value = true;
      flashCheck();
    }
  }

  function onSourceError(payload: unknown) {
    const m = (payload ?? {}) as Record<string, unknown>;
    batch(() => {
      scanError.value = typeof m.message === 'string' && m.message !== '' ? m.message : 'OCR failed to start.';
      done.value = true;
    });
  }

  const captureFailed = (err: unknown) =>
    batch(() => {
      scanError.value = reasonText(err);
      done.value = true;
    });

  // The translations go through the hosted backend only: without one, say so before anything is
  // captured rather than capture, recognise and fail.
  function needsBackend(): boolean {
    if (hasBackendConfig()) return false;
    batch(() => {
      mode.value = 'running';
      scanError.value = NO_BACKEND_TEXT;
      done.value = true;
    });
    return true;
  }

  function chooseZone() {
    if (needsBackend()) return;
    mode.value = 'selecting';
  }
  function wholeScreen() {
    if (needsBackend()) return;
    lastZone = null;
    mode.value = 'running';
    invoke('process_screen_translate').catch(captureFailed);
  }
  function snipe() {
    invoke('choose_snipe_capture').catch((err) => console.error('choose_snipe_capture failed:', err));
  }
  function zoneChosen(zone: ZoneRect) {
    if (needsBackend()) return;
    lastZone = zone;
    mode.value = 'running';
    invoke('process_screen_translate_zone', { ...zone }).catch(captureFailed);
  }
  function retry() {
    cancelQueue();
    if (needsBackend()) return;
    const p = lastZone ? invoke('process_screen_translate_zone', { ...lastZone }) : invoke('process_screen_translate');
    p.catch(captureFailed);
  }
  async function quit() {
    cancelQueue();
    await enableShortcuts();
    await invoke('close_window');
  }
  function escape() {
    if (mode.value === 'selecting') mode.value = 'choice';
    else void quit();
  }
  function changeLanguage(lang: string) {
    let again: ViewSegment[] = [];
    batch(() => {
      targetLang.value = lang;
      generation += 1;
      queue = [];
      cancelQueue();
      again = [...pending.value, ...translated.value.map(({ translation: _t, ...s }) => s)];
      pending.value = again;
      translated.value = [];
      translationError.value = null;
      doneFlash.value = false;
    });
    void translateRun(again);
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
      (s) => {
        if (typeof s === 'number' && s > 0 && !eventSeen) scale.value = s;
      },
      () => undefined,
    );
    invoke('clear_shortcuts').catch(() => undefined);
    const guard = setTimeout(() => {
      if (eventSeen) return;
      batch(() => {
        scanError.value = GUARD_TEXT;
        done.value = true;
      });
    }, GUARD_DELAY_MS);
    return () => {
      alive = false;
      clearTimeout(guard);
      cancelQueue();
      if (flashTimer) clearTimeout(flashTimer);
      removers.forEach((u) => u());
    };
  }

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
    targetLang,
    picture,
    captureRect,
    doneFlash,
    backdropGeneration,
    message,
    start,
    chooseZone,
    wholeScreen,
    snipe,
    zoneChosen,
    retry,
    quit,
    escape,
    changeLanguage,
    /** For tests: the current generation. */
    generation: () => generation,
  };
}

export type Overlay = ReturnType<typeof createOverlay>;

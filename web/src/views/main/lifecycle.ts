// What the window does to the translator: the pin, Enter and Escape, and the four events of the
// main window (a summon, a snipe's start and result, a clipboard pulse) with the online state.
import { batch } from '@preact/signals';
import { invoke, listen, type Unlisten } from '../../bridge';
import { keepWork, restoreWork } from './keep';
import { closePane, type TranslatorState } from './state';
import type { TranslationActions } from './translate';

/** What the model asks of the drawn view. */
export interface TranslatorUi {
  /** After a summon: the view takes the focus, and a moment later the input with its text selected. */
  focusForSummon(): void;
}

export function lifecycleActions(s: TranslatorState, { handleTranslate, cancelTranslation }: Pick<TranslationActions, 'handleTranslate' | 'cancelTranslation'>) {
  function togglePin() {
    invoke<boolean>('toggle_sticky').then(
      (v) => (s.pinned.value = v === true),
      (err) => console.error('Toggle sticky failed:', err),
    );
  }

  const onEnter = () => void handleTranslate(s.inputText.value);

  /** Escape: the pane and a running request first; false lets the window hide. */
  function onEscape(): boolean {
    if (s.showInsight.value && s.isLoading.value) {
      cancelTranslation();
      closePane(s);
      return true;
    }
    if (s.showInsight.value) return closePane(s), true;
    if (s.isLoading.value) return cancelTranslation(), true;
    s.pinned.value = false;
    return false;
  }

  /** The pin state and the four listeners of the window; the returned function removes them. */
  function start(ui: TranslatorUi): () => void {
    let started = true;
    const removers: Unlisten[] = [];
    // The page may be a reload after its web process ended: the work shown before comes back.
    restoreWork(s);
    removers.push(keepWork(s));
    invoke<boolean>('get_sticky_state').then((v) => started && (s.pinned.value = v === true), () => undefined);
    const ghostShown = (payload: unknown) => {
      s.error.value = null;
      const text = typeof payload === 'string' ? payload.trim() : '';
      if (text !== '') {
        s.inputText.value = text;
        void handleTranslate(text, { force: true });
      }
      ui.focusForSummon();
    };
    const pulse = () => {
      s.isPulsing.value = true;
      setTimeout(() => (s.isPulsing.value = false), 1000);
    };
    const ocr = (payload: unknown) => {
      const result = payload && typeof payload === 'object' ? (payload as { full_text?: unknown; failed?: unknown }) : {};
      const text = typeof result.full_text === 'string' ? result.full_text : '';
      // A failed recognition says so beside its text; the text is only shown.
      if (text !== '' && result.failed !== true) {
        s.inputText.value = text;
        void handleTranslate(text, { force: true });
      } else s.error.value = text || 'Mirel Vision: No text found.';
    };
    const snipe = () =>
      batch(() => {
        s.inputText.value = '';
        s.translation.value = '';
        s.error.value = null;
        s.detectedSourceLang.value = null;
      });
    const table: Array<[string, (p: unknown) => void]> = [
      ['ghost-shown', ghostShown],
      ['snipe-start', snipe],
      ['ocr-result', ocr],
      ['mirel-pulse', pulse],
    ];
    (async () => {
      for (const [name, fn] of table) {
        const u = await listen(name, (e) => fn(e.payload));
        if (!started) return u();
        removers.push(u);
      }
    })().catch(() => undefined);
    const on = () => (s.online.value = true);
    const off = () => (s.online.value = false);
    window.addEventListener('online', on);
    window.addEventListener('offline', off);
    // A change between the first drawing and now came without an event this view heard.
    s.online.value = navigator.onLine;
    return () => {
      started = false;
      s.req.alive = false;
      removers.forEach((u) => u());
      window.removeEventListener('online', on);
      window.removeEventListener('offline', off);
    };
  }

  return { togglePin, onEnter, onEscape, start };
}

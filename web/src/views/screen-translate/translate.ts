// Translating the recognised segments: in batches within the character budget, with the tone
// read once per run; a change of language translates everything shown again.
import { batch } from '@preact/signals';
import { invoke } from '../../bridge';
import { characterBudget, styleArguments } from '../../lib/ai';
import { reasonText } from '../../lib/reason';
import { drawableTranslation, splitSegmentBatches, translateSegmentBatch, type TranslatedSegment, type ViewSegment } from './logic';
import { cancelQueue, flashCheck, type OverlayState } from './state';

const withoutIds = (list: ViewSegment[], ids: Set<string>) => list.filter((s) => !ids.has(s.id));

export function translationActions(s: OverlayState) {
  async function translateRun(segments: ViewSegment[]): Promise<void> {
    if (segments.length === 0) return;
    const g = s.run.generation;
    const lang = s.targetLang.value;
    // Both reads at once: one round trip through the core less before the first request.
    const [tone, custom] = await Promise.all([
      invoke<unknown>('get_translation_tone').catch(() => 'natural'),
      invoke<unknown>('get_custom_prompt').catch(() => ''),
    ]);
    // The overlay's batches go to the hosted service only: no own key.
    const style = styleArguments({
      tone: typeof tone === 'string' ? tone : 'natural',
      customPrompt: typeof custom === 'string' ? custom : '',
      ownKey: null,
    });
    for (const part of splitSegmentBatches(segments, characterBudget)) {
      if (g !== s.run.generation) return;
      const ids = new Set(part.map((p) => p.id));
      try {
        const result = await translateSegmentBatch(
          part.map((p) => ({ id: p.id, text: p.text })),
          lang,
          'Auto',
          style.tone,
          style.customPrompt,
        );
        if (g !== s.run.generation) return;
        const add: TranslatedSegment[] = [];
        for (const p of part) {
          const t = drawableTranslation(p.text, result.get(p.id));
          if (t !== null) add.push({ ...p, translation: t });
        }
        batch(() => {
          s.pending.value = withoutIds(s.pending.value, ids);
          if (add.length) s.translated.value = [...s.translated.value, ...add];
        });
      } catch (err) {
        if (g !== s.run.generation) return;
        batch(() => {
          s.translationError.value = reasonText(err);
          s.pending.value = withoutIds(s.pending.value, ids);
        });
      }
      flashCheck(s);
    }
  }

  function changeLanguage(lang: string) {
    let again: ViewSegment[] = [];
    batch(() => {
      s.targetLang.value = lang;
      s.run.generation += 1;
      s.run.queue = [];
      cancelQueue(s);
      again = [...s.pending.value, ...s.translated.value.map(({ translation: _t, ...rest }) => rest)];
      s.pending.value = again;
      s.translated.value = [];
      s.translationError.value = null;
      s.doneFlash.value = false;
    });
    void translateRun(again);
  }

  return { translateRun, changeLanguage };
}

export type TranslationActions = ReturnType<typeof translationActions>;

// The language bar's and the tone chips' choices: each is stored, then the input is translated
// again with it.
import { invoke } from '../../bridge';
import { openFlyout } from '../../services/flyout';
import { chooseTarget as targetFor, pickOtherLanguage, sameLanguage, sameLanguageNote } from '../../lib/language-choice';
import { setSourceLang, setTargetLang, setTranslationTone } from '../../store/actions';
import { addToast, store } from '../../store/app-store';
import { toneHintAnchor } from './logic';
import type { TranslationActions } from './translate';

export function choiceActions({ retranslate }: Pick<TranslationActions, 'retranslate'>) {
  async function chooseTarget(lang: string) {
    const { lang: target, toast } = targetFor(lang, store.sourceLang.value || 'Auto', store.recentTargetLangs.value);
    if (toast) addToast(toast, 'info');
    await setTargetLang(target);
    retranslate(target);
  }

  async function chooseSource(lang: string) {
    const target = store.targetLang.value;
    if (sameLanguage(lang, target)) {
      const other = pickOtherLanguage(lang, store.recentTargetLangs.value);
      addToast(sameLanguageNote(lang, other), 'info');
      await setSourceLang(lang);
      await setTargetLang(other);
      return retranslate(other);
    }
    await setSourceLang(lang);
    retranslate();
  }

  async function pressAuto() {
    const source = store.sourceLang.value || 'Auto';
    if (source !== 'Auto') {
      await setSourceLang('Auto');
      return retranslate();
    }
    const last = store.lastSourceLang.value;
    if (!last) return;
    // The last source again, unless it is the target now: then a language other than it.
    await setSourceLang(sameLanguage(last, store.targetLang.value) ? pickOtherLanguage(last, store.recentTargetLangs.value) : last);
    retranslate();
  }

  async function swap() {
    const source = store.sourceLang.value || 'Auto';
    if (source === 'Auto') return;
    const target = store.targetLang.value;
    await setSourceLang(target);
    await setTargetLang(source);
    retranslate(source);
  }

  async function chooseTone(t: string, chip: { left: number; width: number; top: number }) {
    await setTranslationTone(t);
    retranslate();
    if (t === 'custom') {
      try {
        const answer = await openFlyout(toneHintAnchor(chip), { kind: 'tone-hint' });
        if (answer === 'open-settings') invoke('open_settings').catch(() => undefined);
      } catch (err) {
        console.error('Tone hint failed:', err);
      }
    }
  }

  return { chooseTarget, chooseSource, pressAuto, swap, chooseTone };
}

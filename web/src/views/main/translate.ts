// Translating the input: one request at a time shown (the newest), the history as a cache, the
// language collision and the identity retry; Cancel and the clear actions.
import { batch } from '@preact/signals';
import { invoke } from '../../bridge';
import { backendAccessToken } from '../../store/session-token';
import type { Keyword } from '../../lib/render/KeywordText';
import { findInHistory, readOwnKeyNow, saveToHistory, setSourceLang, setTargetLang } from '../../store/actions';
import { addToast, store } from '../../store/app-store';
import { sameLanguage } from '../../lib/language-choice';
import { MALFORMED_TRANSLATION, cachedTranslation, detectLanguageCollision, parseTranslateReply, requestBlocker, translateArguments } from './logic';
import { closePane, forgetFetched, showFailure, type TranslatorState } from './state';

export interface TranslateOptions {
  target?: string;
  keepOutput?: boolean;
  skipCache?: boolean;
  skipCollision?: boolean;
  /** A summon or a recognised text starts even while another request runs. */
  force?: boolean;
}

export function translationActions(s: TranslatorState) {
  const req = s.req;

  async function handleTranslate(text: string, opts: TranslateOptions = {}): Promise<void> {
    // Blank text is refused here, not only by the disabled button: Enter and Retry end up here too.
    if (text.trim() === '' || (s.isLoading.value && !opts.keepOutput && !opts.force)) return;
    const target = opts.target || store.targetLang.value || 'French';
    const mine = ++req.counter;
    const trimmed = text.trim();
    if (!opts.keepOutput) {
      // Cancel brings back only a result of this very text and target: another text's
      // translation under the new input would read as its translation.
      const same = req.result !== null && req.result.source === trimmed && req.result.target === target;
      req.previous = same ? { translation: s.translation.value, isFromCache: s.isFromCache.value, highlights: s.outputHighlights.value, detected: s.detectedSourceLang.value } : null;
      if (!same) req.result = null;
      batch(() => {
        s.translation.value = '';
        s.isFromCache.value = false;
        s.outputHighlights.value = {};
        s.detectedSourceLang.value = null;
        forgetFetched(s);
        closePane(s);
        s.error.value = null;
      });
    }
    if (!opts.skipCache) {
      const entry = findInHistory(trimmed, target, store.translationTone.value);
      const cached = cachedTranslation(entry);
      if (entry && cached !== null) {
        batch(() => {
          s.translation.value = cached;
          s.keywords.value = Array.isArray(entry.keywords) ? (entry.keywords as Keyword[]) : [];
          s.isFromCache.value = true;
          s.hazardLevel.value = 'safe';
          s.hazardReason.value = null;
          if (mine === req.counter) s.isLoading.value = false;
        });
        req.result = { source: trimmed, target };
        req.previous = null;
        return;
      }
    }
    const blocked = requestBlocker(text, 'translation');
    if (blocked) {
      batch(() => {
        s.error.value = blocked;
        if (mine === req.counter) s.isLoading.value = false;
      });
      return;
    }
    batch(() => {
      s.loadingType.value = 'translate';
      s.isLoading.value = true;
      s.error.value = null;
    });
    const requestTone = store.translationTone.value || 'natural';
    try {
      const token = await backendAccessToken();
      await readOwnKeyNow();
      const ask = async (retry: boolean) => {
        const parsed = parseTranslateReply(await invoke<string>('translate_text', translateArguments(text, target, token, retry)));
        if (!parsed) throw MALFORMED_TRANSLATION;
        return parsed;
      };
      let reply = await ask(false);
      if (mine !== req.counter) return;
      s.detectedSourceLang.value = reply.detected;
      if (!opts.skipCollision) {
        const collision = detectLanguageCollision(reply.detected, store.sourceLang.value || 'Auto', target, store.recentTargetLangs.value);
        if (collision) {
          if (collision.source) await setSourceLang(collision.source);
          await setTargetLang(collision.target);
          addToast(`Input is ${reply.detected} — switched to ${collision.source ?? reply.detected} → ${collision.target}.`, 'info');
          if (mine === req.counter) await handleTranslate(text, { target: collision.target, keepOutput: true, skipCollision: true });
          return;
        }
      }
      if (sameLanguage(reply.translation, text)) {
        try {
          const second = await ask(true);
          if (mine !== req.counter) return;
          if (sameLanguage(second.translation, text)) addToast('Translation looks identical to the input — check the source language.', 'warning');
          reply = second;
        } catch {
          if (mine !== req.counter) return;
          addToast('Translation looks identical to the input — check the source language.', 'warning');
        }
      }
      batch(() => {
        s.translation.value = reply.translation;
        s.hazardLevel.value = reply.hazardLevel;
        s.hazardReason.value = reply.hazardReason;
        s.keywords.value = reply.keywords;
      });
      req.result = { source: trimmed, target };
      req.previous = null;
      void saveToHistory(trimmed, reply.translation, target, reply.keywords, requestTone);
    } catch (err) {
      if (mine === req.counter) showFailure(s, 'Translate error:', err);
    } finally {
      if (mine === req.counter) s.isLoading.value = false;
    }
  }

  function cancelTranslation() {
    req.counter++;
    const kind = s.loadingType.value;
    batch(() => {
      if (kind === 'translate') {
        const p = req.previous;
        if (p) {
          s.translation.value = p.translation;
          s.isFromCache.value = p.isFromCache;
          s.outputHighlights.value = p.highlights;
          s.detectedSourceLang.value = p.detected;
          req.previous = null;
        } else {
          s.keywords.value = [];
          s.hazardLevel.value = 'safe';
          s.hazardReason.value = null;
        }
      } else closePane(s);
      s.isLoading.value = false;
    });
    addToast(kind === 'translate' ? 'Translation cancelled.' : 'Insight cancelled.', 'info');
  }

  function clearOutput() {
    batch(() => {
      s.translation.value = '';
      s.insightText.value = '';
      s.insightTitle.value = '';
      s.keywords.value = [];
      s.hazardLevel.value = 'safe';
      s.hazardReason.value = null;
      s.error.value = null;
      s.detectedSourceLang.value = null;
      s.outputHighlights.value = {};
      s.isFromCache.value = false;
    });
    req.result = null;
    forgetFetched(s);
  }

  /** The input box's clear button: a running request is cancelled first. */
  function clearInput() {
    if (s.isLoading.value) cancelTranslation();
    batch(() => {
      s.inputText.value = '';
      s.translation.value = '';
      s.error.value = null;
      s.detectedSourceLang.value = null;
    });
  }

  /** A changed language or tone translates the input again when it holds text. */
  const retranslate = (target?: string) => {
    const text = s.inputText.value;
    if (text.trim() !== '') void handleTranslate(text, { target, force: true });
  };

  return { handleTranslate, cancelTranslation, clearOutput, clearInput, retranslate };
}

export type TranslationActions = ReturnType<typeof translationActions>;

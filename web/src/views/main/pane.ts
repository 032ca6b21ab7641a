// The insight pane's requests: an explanation or learner suggestions of the shown result, and
// the look-up of a selected phrase, whose answer highlights the phrase in the output.
import { batch } from '@preact/signals';
import { classifyError, redactLogText, supportHint } from '../../lib/errors';
import { parseLookupGroups, requestExplanation, requestLookup, requestSuggestions, type LookupGroup } from '../../services/insight';
import { reasonText } from '../../lib/reason';
import { findInHistory, updateHistoryEntry } from '../../store/actions';
import { addToast, store } from '../../store/app-store';
import { requestBlocker } from './logic';
import { closePane, sameResult, showFailure, type TranslatorState } from './state';

export const INSIGHT_TITLE = 'Mirel Insight';
export const SUGGEST_TITLE = 'Mirel Suggestions';

export type InsightKind = 'explain' | 'suggest';

export function paneActions(s: TranslatorState) {
  const req = s.req;

  async function startInsight(kind: InsightKind) {
    const title = kind === 'explain' ? INSIGHT_TITLE : SUGGEST_TITLE;
    if (s.showInsight.value && s.insightTitle.value === title) return closePane(s);
    if (kind === 'suggest' && !s.translation.value) return;
    const remembered = kind === 'explain' ? req.fetched.explanation : req.fetched.suggestions;
    if (remembered !== null && sameResult(s)) {
      batch(() => {
        s.insightTitle.value = title;
        s.insightText.value = remembered;
        s.showInsight.value = true;
      });
      return;
    }
    const text = s.inputText.value.trim();
    if (text === '' || s.isLoading.value) return;
    const blocked = requestBlocker(text, kind === 'explain' ? 'insight' : 'suggest');
    if (blocked) {
      s.error.value = blocked;
      return;
    }
    const mine = ++req.counter;
    const target = store.targetLang.value;
    const translated = s.translation.value;
    batch(() => {
      s.loadingType.value = kind;
      s.insightTitle.value = title;
      s.isLoading.value = true;
      s.error.value = null;
      s.showInsight.value = true;
    });
    try {
      let markdown: string;
      if (kind === 'explain') {
        const got = await requestExplanation(text, target, s.hazardReason.value);
        if (mine !== req.counter) return;
        markdown = got.explanation;
        req.fetched.explanation = markdown;
        s.keywords.value = got.keywords;
      } else {
        markdown = await requestSuggestions(text, translated, target);
        if (mine !== req.counter) return;
        req.fetched.suggestions = markdown;
      }
      s.insightText.value = markdown;
      req.result = { source: text, target };
      const entry = findInHistory(text, target, store.translationTone.value);
      const key = entry?.id ?? entry?.created_at;
      if (entry && key) void updateHistoryEntry(String(key), kind === 'explain' ? { explanation: markdown } : { suggestions: markdown });
    } catch (err) {
      if (mine !== req.counter) return;
      batch(() => {
        showFailure(s, kind === 'explain' ? 'Explain error:' : 'Suggestions error:', err);
        closePane(s);
      });
    } finally {
      if (mine === req.counter) s.isLoading.value = false;
    }
  }

  async function lookupSelection(selected: string) {
    const phrase = selected.trim();
    if (phrase === '') return;
    const mine = req.counter;
    const target = store.targetLang.value || 'French';
    const key = `${phrase.toLowerCase()}|${target}`;
    const merge = (groups: LookupGroup[]) => {
      const next = { ...s.outputHighlights.value };
      for (const g of groups) next[g.phrase.toLowerCase()] = g.data;
      s.outputHighlights.value = next;
    };
    const cached = req.lookupCache.get(key);
    if (cached) return merge(cached);
    if (requestBlocker('', 'lookup')) return void addToast('Configuration Error: Supabase credentials not found.', 'error');
    try {
      const reply = await requestLookup(phrase, s.translation.value, target, store.insightLang.value || 'English');
      const groups = parseLookupGroups(reply, phrase);
      if (mine !== req.counter) return;
      if (groups.length === 0) return void addToast('No insight found.', 'error');
      req.lookupCache.set(key, groups);
      merge(groups);
    } catch (err) {
      console.error('Lookup error:', redactLogText(reasonText(err)));
      const c = classifyError(err);
      addToast(c.message + (c.showSupportCta ? supportHint : ''), 'error');
    }
  }

  return { startInsight, lookupSelection };
}

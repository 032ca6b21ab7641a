// The translator's state and everything that changes it. The components only draw these signals
// and hand clicks and keys to the actions here; the actions read the signals at the moment they
// run, so a reply or an event always sees the output shown now.
import { batch, signal } from '@preact/signals';
import { invoke, listen, type Unlisten } from '../../bridge';
import { backend_access_token } from '../../lib/ai';
import { classify_error, redact_log_text, support_hint } from '../../lib/errors';
import { open_flyout } from '../../lib/flyout';
import { MALFORMED_INSIGHT, parse_lookup_groups, request_explanation, request_lookup, request_suggestions, type LookupGroup } from '../../lib/insight';
import type { Keyword } from '../../lib/render/KeywordText';
import type { WordData } from '../../lib/render/WordPopup';
import { findInHistory, reasonText, saveToHistory, setSourceLang, setTargetLang, setTranslationTone, updateHistoryEntry } from '../../store/actions';
import { addToast, store } from '../../store/app-store';
import {
  MALFORMED_TRANSLATION,
  cachedTranslation,
  context_menu_items,
  detect_language_collision,
  menuHeight,
  parseTranslateReply,
  pick_other_language,
  requestBlocker,
  same_language,
  toneHintAnchor,
  translateArguments,
  wordCount,
} from './logic';

export const INSIGHT_TITLE = 'Mirel Insight';
export const SUGGEST_TITLE = 'Mirel Suggestions';

export type LoadingType = 'translate' | 'explain' | 'suggest';
export type InsightKind = 'explain' | 'suggest';

export interface TranslateOptions {
  target?: string;
  keepOutput?: boolean;
  skipCache?: boolean;
  skipCollision?: boolean;
  /** A summon or a recognised text starts even while another request runs. */
  force?: boolean;
}

/** What a right click found: where it was and what was selected there. */
export interface MenuRequest {
  clientX: number;
  clientY: number;
  zone: string;
  surface: string;
  selected: string;
  /** The selection's range inside the input box, when it lies there. */
  range: [number, number] | null;
}

/** What the model asks of the drawn view. */
export interface TranslatorUi {
  /** After a summon: the view takes the focus, and a moment later the input with its text selected. */
  focusForSummon(): void;
}

interface Output {
  translation: string;
  isFromCache: boolean;
  highlights: Record<string, WordData>;
  detected: string | null;
}

export function createTranslator() {
  const inputText = signal('');
  const translation = signal('');
  const keywords = signal<Keyword[]>([]);
  const hazardLevel = signal('safe');
  const hazardReason = signal<string | null>(null);
  const detectedSourceLang = signal<string | null>(null);
  const isFromCache = signal(false);
  const error = signal<string | null>(null);
  const isLoading = signal(false);
  const loadingType = signal<LoadingType>('translate');
  const showInsight = signal(false);
  const insightTitle = signal('');
  const insightText = signal('');
  const outputHighlights = signal<Record<string, WordData>>({});
  const isPulsing = signal(false);
  const pinned = signal(false);
  const online = signal(typeof navigator === 'undefined' ? true : navigator.onLine);

  // The request counter: each request takes a number, Cancel and every new request raise it, and
  // only the newest number's reply is applied.
  let counter = 0;
  let result: { source: string; target: string } | null = null;
  let fetched: { explanation: string | null; suggestions: string | null } = { explanation: null, suggestions: null };
  let previous: Output | null = null;
  const lookupCache = new Map<string, LookupGroup[]>();
  // False once the view went away: a menu answered after that is ignored.
  let alive = true;

  const closePane = () => {
    showInsight.value = false;
  };
  const forgetFetched = () => {
    fetched = { explanation: null, suggestions: null };
  };

  const showFailure = (tag: string, err: unknown) => {
    const text = reasonText(err);
    console.error(tag, redact_log_text(text));
    error.value = text === MALFORMED_TRANSLATION || text === MALFORMED_INSIGHT ? text : classify_error(err).message;
  };

  async function handleTranslate(text: string, opts: TranslateOptions = {}): Promise<void> {
    // Blank text is refused here, not only by the disabled button: Enter and Retry end up here too.
    if (text.trim() === '' || (isLoading.value && !opts.keepOutput && !opts.force)) return;
    const target = opts.target || store.targetLang.value || 'French';
    const mine = ++counter;
    const trimmed = text.trim();
    if (!opts.keepOutput) {
      previous = { translation: translation.value, isFromCache: isFromCache.value, highlights: outputHighlights.value, detected: detectedSourceLang.value };
      batch(() => {
        translation.value = '';
        isFromCache.value = false;
        outputHighlights.value = {};
        detectedSourceLang.value = null;
        forgetFetched();
        closePane();
        error.value = null;
      });
    }
    if (!opts.skipCache) {
      const entry = findInHistory(trimmed, target, store.translationTone.value);
      const cached = cachedTranslation(entry);
      if (entry && cached !== null) {
        batch(() => {
          translation.value = cached;
          keywords.value = Array.isArray(entry.keywords) ? (entry.keywords as Keyword[]) : [];
          isFromCache.value = true;
          hazardLevel.value = 'safe';
          hazardReason.value = null;
          if (mine === counter) isLoading.value = false;
        });
        result = { source: trimmed, target };
        previous = null;
        return;
      }
    }
    const blocked = requestBlocker(text, 'translation');
    if (blocked) {
      batch(() => {
        error.value = blocked;
        if (mine === counter) isLoading.value = false;
      });
      return;
    }
    batch(() => {
      loadingType.value = 'translate';
      isLoading.value = true;
      error.value = null;
    });
    const requestTone = store.translationTone.value || 'natural';
    try {
      const token = await backend_access_token();
      const ask = async (retry: boolean) => {
        const parsed = parseTranslateReply(await invoke<string>('translate_text', translateArguments(text, target, token, retry)));
        if (!parsed) throw MALFORMED_TRANSLATION;
        return parsed;
      };
      let reply = await ask(false);
      if (mine !== counter) return;
      detectedSourceLang.value = reply.detected;
      if (!opts.skipCollision) {
        const collision = detect_language_collision(reply.detected, store.sourceLang.value || 'Auto', target, store.recentTargetLangs.value);
        if (collision) {
          if (collision.source) await setSourceLang(collision.source);
          await setTargetLang(collision.target);
          addToast(`Input is ${reply.detected} — switched to ${collision.source ?? reply.detected} → ${collision.target}.`, 'info');
          if (mine === counter) await handleTranslate(text, { target: collision.target, keepOutput: true, skipCollision: true });
          return;
        }
      }
      if (same_language(reply.translation, text)) {
        try {
          const second = await ask(true);
          if (mine !== counter) return;
          if (same_language(second.translation, text)) addToast('Translation looks identical to the input — check the source language.', 'warning');
          reply = second;
        } catch {
          if (mine !== counter) return;
          addToast('Translation looks identical to the input — check the source language.', 'warning');
        }
      }
      batch(() => {
        translation.value = reply.translation;
        hazardLevel.value = reply.hazardLevel;
        hazardReason.value = reply.hazardReason;
        keywords.value = reply.keywords;
      });
      result = { source: trimmed, target };
      previous = null;
      void saveToHistory(trimmed, reply.translation, target, reply.keywords, requestTone);
    } catch (err) {
      if (mine === counter) showFailure('Translate error:', err);
    } finally {
      if (mine === counter) isLoading.value = false;
    }
  }

  function cancelTranslation() {
    counter++;
    const kind = loadingType.value;
    batch(() => {
      if (kind === 'translate') {
        const p = previous;
        if (p) {
          translation.value = p.translation;
          isFromCache.value = p.isFromCache;
          outputHighlights.value = p.highlights;
          detectedSourceLang.value = p.detected;
          previous = null;
        }
      } else closePane();
      isLoading.value = false;
    });
    addToast(kind === 'translate' ? 'Translation cancelled.' : 'Insight cancelled.', 'info');
  }

  const sameResult = () => !!result && result.source === inputText.value.trim() && result.target === store.targetLang.value;

  async function startInsight(kind: InsightKind) {
    const title = kind === 'explain' ? INSIGHT_TITLE : SUGGEST_TITLE;
    if (showInsight.value && insightTitle.value === title) return closePane();
    if (kind === 'suggest' && !translation.value) return;
    const remembered = kind === 'explain' ? fetched.explanation : fetched.suggestions;
    if (remembered !== null && sameResult()) {
      batch(() => {
        insightTitle.value = title;
        insightText.value = remembered;
        showInsight.value = true;
      });
      return;
    }
    const text = inputText.value.trim();
    if (text === '' || isLoading.value) return;
    const blocked = requestBlocker(text, kind === 'explain' ? 'insight' : 'suggest');
    if (blocked) {
      error.value = blocked;
      return;
    }
    const mine = ++counter;
    const target = store.targetLang.value;
    const translated = translation.value;
    batch(() => {
      loadingType.value = kind;
      insightTitle.value = title;
      isLoading.value = true;
      error.value = null;
      showInsight.value = true;
    });
    try {
      let markdown: string;
      if (kind === 'explain') {
        const got = await request_explanation(text, target, hazardReason.value);
        if (mine !== counter) return;
        markdown = got.explanation;
        fetched.explanation = markdown;
        keywords.value = got.keywords;
      } else {
        markdown = await request_suggestions(text, translated, target);
        if (mine !== counter) return;
        fetched.suggestions = markdown;
      }
      insightText.value = markdown;
      result = { source: text, target };
      const entry = findInHistory(text, target, store.translationTone.value);
      const key = entry?.id ?? entry?.created_at;
      if (entry && key) void updateHistoryEntry(String(key), kind === 'explain' ? { explanation: markdown } : { suggestions: markdown });
    } catch (err) {
      if (mine !== counter) return;
      batch(() => {
        showFailure(kind === 'explain' ? 'Explain error:' : 'Suggestions error:', err);
        closePane();
      });
    } finally {
      if (mine === counter) isLoading.value = false;
    }
  }

  async function lookupSelection(selected: string) {
    const phrase = selected.trim();
    if (phrase === '') return;
    const mine = counter;
    const target = store.targetLang.value || 'French';
    const key = `${phrase.toLowerCase()}|${target}`;
    const merge = (groups: LookupGroup[]) => {
      const next = { ...outputHighlights.value };
      for (const g of groups) next[g.phrase.toLowerCase()] = g.data;
      outputHighlights.value = next;
    };
    const cached = lookupCache.get(key);
    if (cached) return merge(cached);
    if (requestBlocker('', 'lookup')) return void addToast('Configuration Error: Supabase credentials not found.', 'error');
    try {
      const reply = await request_lookup(phrase, translation.value, target, store.insightLang.value || 'English');
      const groups = parse_lookup_groups(reply, phrase);
      if (mine !== counter) return;
      if (groups.length === 0) return void addToast('No insight found.', 'error');
      lookupCache.set(key, groups);
      merge(groups);
    } catch (err) {
      console.error('Lookup error:', redact_log_text(reasonText(err)));
      const c = classify_error(err);
      addToast(c.message + (c.showSupportCta ? support_hint : ''), 'error');
    }
  }

  function clearOutput() {
    batch(() => {
      translation.value = '';
      insightText.value = '';
      insightTitle.value = '';
      keywords.value = [];
      hazardLevel.value = 'safe';
      hazardReason.value = null;
      error.value = null;
      detectedSourceLang.value = null;
      outputHighlights.value = {};
      isFromCache.value = false;
    });
    result = null;
    forgetFetched();
  }

  /** The input box's clear button: a running request is cancelled first. */
  function clearInput() {
    if (isLoading.value) cancelTranslation();
    batch(() => {
      inputText.value = '';
      translation.value = '';
      error.value = null;
      detectedSourceLang.value = null;
    });
  }

  const retranslate = (target?: string) => {
    const text = inputText.value;
    if (text.trim() !== '') void handleTranslate(text, { target, force: true });
  };

  async function chooseTarget(lang: string) {
    const source = store.sourceLang.value || 'Auto';
    let target = lang;
    if (source !== 'Auto' && same_language(lang, source)) {
      target = pick_other_language(lang, store.recentTargetLangs.value);
      addToast(`Can't translate ${lang} to itself — switched target to ${target} instead.`, 'info');
    }
    await setTargetLang(target);
    retranslate(target);
  }

  async function chooseSource(lang: string) {
    const target = store.targetLang.value;
    if (same_language(lang, target)) {
      const other = pick_other_language(lang, store.recentTargetLangs.value);
      addToast(`Can't translate ${lang} to itself — switched target to ${other} instead.`, 'info');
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
    await setSourceLang(same_language(last, store.targetLang.value) ? pick_other_language(last, store.recentTargetLangs.value) : last);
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
        const answer = await open_flyout(toneHintAnchor(chip), { kind: 'tone-hint' });
        if (answer === 'open-settings') invoke('open_settings').catch(() => undefined);
      } catch (err) {
        console.error('Tone hint failed:', err);
      }
    }
  }

  async function openMenu(at: MenuRequest) {
    const { zone, surface, selected, range } = at;
    const has = selected.trim() !== '';
    const items = context_menu_items(zone, surface, has, wordCount(selected));
    let action: unknown;
    try {
      action = await open_flyout({ clientX: at.clientX, clientY: at.clientY, width: 170, height: menuHeight(items.length + 1) }, { kind: 'menu', items, showSettings: true });
    } catch (err) {
      console.error('Context menu failed:', err);
      return;
    }
    if (!alive) return;
    if (action === 'copy') navigator.clipboard?.writeText(has ? selected : translation.value).catch(() => undefined);
    else if (action === 'paste') await paste();
    else if (action === 'cut' && range) {
      const [a, b] = range;
      navigator.clipboard?.writeText(selected).catch(() => undefined);
      const t = inputText.value;
      inputText.value = t.slice(0, a) + t.slice(b);
    } else if (action === 'insight' && zone === 'result') void lookupSelection(selected);
    else if (action === 'settings') invoke('open_settings').catch(() => undefined);
  }

  // The web view offers the page no clipboard reading; the core reads it for us.
  async function paste() {
    try {
      const clip = await invoke<string>('grab_selection');
      if (typeof clip === 'string' && clip !== '') inputText.value += clip;
    } catch (err) {
      console.error('Paste failed:', redact_log_text(reasonText(err)));
      const c = classify_error(err);
      addToast(c.message + (c.showSupportCta ? support_hint : ''), 'error');
    }
  }

  function togglePin() {
    invoke<boolean>('toggle_sticky').then(
      (v) => (pinned.value = v === true),
      (err) => console.error('Toggle sticky failed:', err),
    );
  }

  const onEnter = () => void handleTranslate(inputText.value);

  /** Escape: the pane and a running request first; false lets the window hide. */
  function onEscape(): boolean {
    if (showInsight.value && isLoading.value) {
      cancelTranslation();
      closePane();
      return true;
    }
    if (showInsight.value) return closePane(), true;
    if (isLoading.value) return cancelTranslation(), true;
    pinned.value = false;
    return false;
  }

  /** The pin state and the four listeners of the window; the returned function removes them. */
  function start(ui: TranslatorUi): () => void {
    let started = true;
    const removers: Unlisten[] = [];
    invoke<boolean>('get_sticky_state').then((v) => started && (pinned.value = v === true), () => undefined);
    const ghostShown = (payload: unknown) => {
      error.value = null;
      const text = typeof payload === 'string' ? payload.trim() : '';
      if (text !== '') {
        inputText.value = text;
        void handleTranslate(text, { force: true });
      }
      ui.focusForSummon();
    };
    const pulse = () => {
      isPulsing.value = true;
      setTimeout(() => (isPulsing.value = false), 1000);
    };
    const ocr = (payload: unknown) => {
      const full = payload && typeof payload === 'object' ? (payload as { full_text?: unknown }).full_text : '';
      const text = typeof full === 'string' ? full : '';
      if (text !== '' && !text.startsWith('OCR Error')) {
        inputText.value = text;
        void handleTranslate(text, { force: true });
      } else error.value = text || 'Mirel Vision: No text found.';
    };
    const snipe = () =>
      batch(() => {
        inputText.value = '';
        translation.value = '';
        error.value = null;
        detectedSourceLang.value = null;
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
    const on = () => (online.value = true);
    const off = () => (online.value = false);
    window.addEventListener('online', on);
    window.addEventListener('offline', off);
    // A change between the first drawing and now came without an event this view heard.
    online.value = navigator.onLine;
    return () => {
      started = false;
      alive = false;
      removers.forEach((u) => u());
      window.removeEventListener('online', on);
      window.removeEventListener('offline', off);
    };
  }

  return {
    inputText,
    translation,
    keywords,
    hazardLevel,
    hazardReason,
    detectedSourceLang,
    isFromCache,
    error,
    isLoading,
    loadingType,
    showInsight,
    insightTitle,
    insightText,
    outputHighlights,
    isPulsing,
    pinned,
    online,
    handleTranslate,
    cancelTranslation,
    startInsight,
    lookupSelection,
    clearOutput,
    clearInput,
    closePane,
    chooseTarget,
    chooseSource,
    pressAuto,
    swap,
    chooseTone,
    openMenu,
    togglePin,
    onEnter,
    onEscape,
    start,
  };
}

export type Translator = ReturnType<typeof createTranslator>;

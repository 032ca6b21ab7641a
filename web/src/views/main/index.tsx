import type { ComponentType, TargetedMouseEvent } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, type Unlisten } from '../../bridge';
import { currentScaleFactor } from '../../bridge/geometry';
import { Icon } from '../../app/icons';
import { backend_access_token, character_budget } from '../../lib/ai';
import { classify_error, redact_log_text, support_hint } from '../../lib/errors';
import { open_flyout } from '../../lib/flyout';
import { MALFORMED_INSIGHT, parse_lookup_groups, request_explanation, request_lookup, request_suggestions, type LookupGroup } from '../../lib/insight';
import { LanguagePicker } from '../../lib/LanguagePicker';
import { KeywordText, type Keyword } from '../../lib/render/KeywordText';
import { Spinner } from '../../lib/render/Spinner';
import type { WordData } from '../../lib/render/WordPopup';
import { MinimizeButton, block_devtools_keys, copy_feedback, drag_strip, window_keys } from '../../lib/window-helpers';
import { findInHistory, reasonText, saveToHistory, setSourceLang, setTargetLang, setTranslationTone, updateHistoryEntry } from '../../store/actions';
import { addToast, store } from '../../store/app-store';
import {
  MALFORMED_TRANSLATION,
  TONES,
  cachedTranslation,
  context_menu_items,
  detect_language_collision,
  fittedHeight,
  fittedWidth,
  menuHeight,
  parseTranslateReply,
  pick_other_language,
  requestBlocker,
  same_language,
  shortcutCaps,
  toneHintAnchor,
  translateArguments,
  wordCount,
} from './logic';

const SIGNS = {
  pin: 'M12 17v5M9 3h6l-1 7 4 4H6l4-4z',
  history: 'M12 7v5l3 3M3 12a9 9 0 1 0 3-6.7L3 8m0-5v5h5',
  snipe: 'M6 2v14a2 2 0 0 0 2 2h14M18 22V8a2 2 0 0 0-2-2H2',
  screen: 'M3 4h18v12H3zM8 20h8m-4-4v4',
  swap: 'M7 16V4m0 0L3 8m4-4 4 4m6 0v12m0 0 4-4m-4 4-4-4',
  bulb: 'M9 18h6m-5 4h4M12 2a7 7 0 0 0-4 12.7V17h8v-2.3A7 7 0 0 0 12 2z',
  sparkles: 'M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2zM19 3v4m-2-2h4',
  check: 'M20 6 9 17l-5-5',
  pen: 'M12 20h9M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z',
  octagon: 'M7.9 2h8.2L22 7.9v8.2L16.1 22H7.9L2 16.1V7.9zM12 8v4m0 4h.01',
  triangle: 'M12 3 2 21h20L12 3zm0 6v6m0 3v.01',
  gear: 'M12 9a3 3 0 1 0 0 .1M12 2v4m0 12v4M2 12h4m12 0h4M5 5l3 3m8 8 3 3M5 19l3-3m8-8 3-3',
  x: 'M6 6l12 12M18 6 6 18',
};
type Sign = keyof typeof SIGNS;
const S = ({ n, size = 14, cls }: { n: Sign; size?: number; cls?: string }) => <Icon d={SIGNS[n]} size={size} class={cls} />;

interface Output {
  translation: string;
  isFromCache: boolean;
  highlights: Record<string, WordData>;
  detected: string | null;
}

type LoadingType = 'translate' | 'explain' | 'suggest';

interface TranslateOptions {
  target?: string;
  keepOutput?: boolean;
  skipCache?: boolean;
  skipCollision?: boolean;
  /** A summon or a recognised text starts even while another request runs. */
  force?: boolean;
}

// The Markdown renderer is fetched when the pane first shows text: most summons never open it.
type MarkdownComp = ComponentType<{ text: string }>;
let markdownModule: Promise<MarkdownComp> | null = null;
function PaneMarkdown({ text }: { text: string }) {
  const [Comp, setComp] = useState<{ c: MarkdownComp } | null>(null);
  useEffect(() => {
    let alive = true;
    (markdownModule ??= import('../../lib/render/MarkdownBlock').then((m) => m.MarkdownBlock as MarkdownComp)).then(
      (c) => alive && setComp({ c }),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  return Comp ? <Comp.c text={text} /> : <div class="whitespace-pre-wrap">{text}</div>;
}

const INSIGHT_TITLE = 'Mirel Insight';
const SUGGEST_TITLE = 'Mirel Suggestions';

export default function GhostView() {
  block_devtools_keys();
  const { DragHandle, preventDrag } = drag_strip(24);
  const { copiedId, copy } = copy_feedback();

  const [inputText, setInputText] = useState('');
  const [translation, setTranslation] = useState('');
  const [keywords, setKeywords] = useState<Keyword[]>([]);
  const [hazardLevel, setHazardLevel] = useState('safe');
  const [hazardReason, setHazardReason] = useState<string | null>(null);
  const [detectedSourceLang, setDetected] = useState<string | null>(null);
  const [isFromCache, setIsFromCache] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [isLoading, setIsLoading] = useState(false);
  const [loadingType, setLoadingType] = useState<LoadingType>('translate');
  const [showInsight, setShowInsight] = useState(false);
  const [insightTitle, setInsightTitle] = useState('');
  const [insightText, setInsightText] = useState('');
  const [outputHighlights, setHighlights] = useState<Record<string, WordData>>({});
  const [isPulsing, setIsPulsing] = useState(false);
  const [pinned, setPinned] = useState(false);
  const [online, setOnline] = useState(typeof navigator === 'undefined' ? true : navigator.onLine);

  // Values the handlers read at the moment they run, not at the render that made them.
  const now = { inputText, translation, isLoading, showInsight, insightTitle, loadingType, hazardReason, outputHighlights, isFromCache, detectedSourceLang };
  const live = useRef(now);
  live.current = now;
  const counter = useRef(0);
  const result = useRef<{ source: string; target: string } | null>(null);
  const fetched = useRef<{ explanation: string | null; suggestions: string | null }>({ explanation: null, suggestions: null });
  const previous = useRef<Output | null>(null);
  const lookupCache = useRef(new Map<string, LookupGroup[]>());
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const viewRef = useRef<HTMLDivElement>(null);
  const explainRef = useRef<HTMLButtonElement>(null);
  const paneRef = useRef<HTMLDivElement>(null);
  const menuLive = useRef(true);

  const targetLang = store.targetLang.value;
  const sourceLang = store.sourceLang.value || 'Auto';
  const recent = store.recentTargetLangs.value;
  const tone = store.translationTone.value;

  const closePane = () => setShowInsight(false);
  const forgetFetched = () => (fetched.current = { explanation: null, suggestions: null });

  const showFailure = (tag: string, err: unknown) => {
    const text = reasonText(err);
    console.error(tag, redact_log_text(text));
    setError(text === MALFORMED_TRANSLATION || text === MALFORMED_INSIGHT ? text : classify_error(err).message);
  };

  async function handleTranslate(text: string, opts: TranslateOptions = {}): Promise<void> {
    if (text === '' || (live.current.isLoading && !opts.keepOutput && !opts.force)) return;
    const target = opts.target || store.targetLang.value || 'French';
    const mine = ++counter.current;
    const trimmed = text.trim();
    if (!opts.keepOutput) {
      const l = live.current;
      previous.current = { translation: l.translation, isFromCache: l.isFromCache, highlights: l.outputHighlights, detected: l.detectedSourceLang };
      setTranslation('');
      setIsFromCache(false);
      setHighlights({});
      setDetected(null);
      forgetFetched();
      closePane();
      setError(null);
    }
    if (!opts.skipCache) {
      const entry = findInHistory(trimmed, target, store.translationTone.value);
      const cached = cachedTranslation(entry);
      if (entry && cached !== null) {
        setTranslation(cached);
        setKeywords(Array.isArray(entry.keywords) ? (entry.keywords as Keyword[]) : []);
        setIsFromCache(true);
        setHazardLevel('safe');
        setHazardReason(null);
        result.current = { source: trimmed, target };
        previous.current = null;
        if (mine === counter.current) setIsLoading(false);
        return;
      }
    }
    const blocked = requestBlocker(text, 'translation');
    if (blocked) {
      setError(blocked);
      if (mine === counter.current) setIsLoading(false);
      return;
    }
    setLoadingType('translate');
    setIsLoading(true);
    setError(null);
    const requestTone = store.translationTone.value || 'natural';
    try {
      const token = await backend_access_token();
      const ask = async (retry: boolean) => {
        const parsed = parseTranslateReply(await invoke<string>('translate_text', translateArguments(text, target, token, retry)));
        if (!parsed) throw MALFORMED_TRANSLATION;
        return parsed;
      };
      let reply = await ask(false);
      if (mine !== counter.current) return;
      setDetected(reply.detected);
      if (!opts.skipCollision) {
        const collision = detect_language_collision(reply.detected, store.sourceLang.value || 'Auto', target, store.recentTargetLangs.value);
        if (collision) {
          if (collision.source) await setSourceLang(collision.source);
          await setTargetLang(collision.target);
          addToast(`Input is ${reply.detected} — switched to ${collision.source ?? reply.detected} → ${collision.target}.`, 'info');
          if (mine === counter.current) await handleTranslate(text, { target: collision.target, keepOutput: true, skipCollision: true });
          return;
        }
      }
      if (same_language(reply.translation, text)) {
        try {
          const second = await ask(true);
          if (mine !== counter.current) return;
          if (same_language(second.translation, text)) addToast('Translation looks identical to the input — check the source language.', 'warning');
          reply = second;
        } catch {
          if (mine !== counter.current) return;
          addToast('Translation looks identical to the input — check the source language.', 'warning');
        }
      }
      setTranslation(reply.translation);
      setHazardLevel(reply.hazardLevel);
      setHazardReason(reply.hazardReason);
      setKeywords(reply.keywords);
      result.current = { source: trimmed, target };
      previous.current = null;
      void saveToHistory(trimmed, reply.translation, target, reply.keywords, requestTone);
    } catch (err) {
      if (mine === counter.current) showFailure('Translate error:', err);
    } finally {
      if (mine === counter.current) setIsLoading(false);
    }
  }

  function cancelTranslation() {
    counter.current++;
    const kind = live.current.loadingType;
    if (kind === 'translate') {
      const p = previous.current;
      if (p) {
        setTranslation(p.translation);
        setIsFromCache(p.isFromCache);
        setHighlights(p.highlights);
        setDetected(p.detected);
        previous.current = null;
      }
    } else closePane();
    setIsLoading(false);
    addToast(kind === 'translate' ? 'Translation cancelled.' : 'Insight cancelled.', 'info');
  }

  const sameResult = () => {
    const r = result.current;
    return !!r && r.source === live.current.inputText.trim() && r.target === store.targetLang.value;
  };

  async function startInsight(kind: 'explain' | 'suggest') {
    const title = kind === 'explain' ? INSIGHT_TITLE : SUGGEST_TITLE;
    if (live.current.showInsight && live.current.insightTitle === title) return closePane();
    if (kind === 'suggest' && !live.current.translation) return;
    const remembered = kind === 'explain' ? fetched.current.explanation : fetched.current.suggestions;
    if (remembered !== null && sameResult()) {
      setInsightTitle(title);
      setInsightText(remembered);
      setShowInsight(true);
      return;
    }
    const text = live.current.inputText.trim();
    if (text === '' || live.current.isLoading) return;
    const blocked = requestBlocker(text, kind === 'explain' ? 'insight' : 'suggest');
    if (blocked) return setError(blocked);
    const mine = ++counter.current;
    const target = store.targetLang.value;
    const translated = live.current.translation;
    setLoadingType(kind);
    setInsightTitle(title);
    setIsLoading(true);
    setError(null);
    setShowInsight(true);
    try {
      let markdown: string;
      if (kind === 'explain') {
        const got = await request_explanation(text, target, live.current.hazardReason);
        if (mine !== counter.current) return;
        markdown = got.explanation;
        fetched.current.explanation = markdown;
        setKeywords(got.keywords);
      } else {
        markdown = await request_suggestions(text, translated, target);
        if (mine !== counter.current) return;
        fetched.current.suggestions = markdown;
      }
      setInsightText(markdown);
      result.current = { source: text, target };
      const entry = findInHistory(text, target, store.translationTone.value);
      const key = entry?.id ?? entry?.created_at;
      if (entry && key) void updateHistoryEntry(String(key), kind === 'explain' ? { explanation: markdown } : { suggestions: markdown });
    } catch (err) {
      if (mine !== counter.current) return;
      showFailure(kind === 'explain' ? 'Explain error:' : 'Suggestions error:', err);
      closePane();
    } finally {
      if (mine === counter.current) setIsLoading(false);
    }
  }

  async function lookupSelection(selected: string) {
    const phrase = selected.trim();
    if (phrase === '') return;
    const mine = counter.current;
    const target = store.targetLang.value || 'French';
    const key = `${phrase.toLowerCase()}|${target}`;
    const merge = (groups: LookupGroup[]) =>
      setHighlights((h) => {
        const next = { ...h };
        for (const g of groups) next[g.phrase.toLowerCase()] = g.data;
        return next;
      });
    const cached = lookupCache.current.get(key);
    if (cached) return merge(cached);
    if (requestBlocker('', 'lookup')) return void addToast('Configuration Error: Supabase credentials not found.', 'error');
    try {
      const reply = await request_lookup(phrase, live.current.translation, target, store.insightLang.value || 'English');
      const groups = parse_lookup_groups(reply, phrase);
      if (mine !== counter.current) return;
      if (groups.length === 0) return void addToast('No insight found.', 'error');
      lookupCache.current.set(key, groups);
      merge(groups);
    } catch (err) {
      console.error('Lookup error:', redact_log_text(reasonText(err)));
      const c = classify_error(err);
      addToast(c.message + (c.showSupportCta ? support_hint : ''), 'error');
    }
  }

  function clearOutput() {
    setTranslation('');
    setInsightText('');
    setInsightTitle('');
    setKeywords([]);
    setHazardLevel('safe');
    setHazardReason(null);
    setError(null);
    setDetected(null);
    setHighlights({});
    setIsFromCache(false);
    result.current = null;
    forgetFetched();
  }

  const retranslate = (target?: string) => {
    const text = live.current.inputText;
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

  async function chooseTone(t: string, chip: HTMLElement) {
    await setTranslationTone(t);
    retranslate();
    if (t === 'custom') {
      try {
        const answer = await open_flyout(toneHintAnchor(chip.getBoundingClientRect()), { kind: 'tone-hint' });
        if (answer === 'open-settings') invoke('open_settings').catch(() => undefined);
      } catch (err) {
        console.error('Tone hint failed:', err);
      }
    }
  }

  // --- context menu ---------------------------------------------------------------------
  async function onContextMenu(e: TargetedMouseEvent<HTMLDivElement>) {
    e.preventDefault();
    const zoneEl = (e.target as Element | null)?.closest?.('[data-zone]');
    const zone = zoneEl?.getAttribute('data-zone') ?? 'result';
    const surface = zoneEl?.getAttribute('data-surface') ?? 'output';
    const input = inputRef.current;
    let selected = '';
    let range: [number, number] | null = null;
    if (zone === 'input' && input && input.selectionEnd > input.selectionStart) {
      range = [input.selectionStart, input.selectionEnd];
      selected = input.value.slice(range[0], range[1]);
    } else selected = window.getSelection()?.toString() ?? '';
    const has = selected.trim() !== '';
    const items = context_menu_items(zone, surface, has, wordCount(selected));
    let action: unknown;
    try {
      action = await open_flyout({ clientX: e.clientX, clientY: e.clientY, width: 170, height: menuHeight(items.length + 1) }, { kind: 'menu', items, showSettings: true });
    } catch (err) {
      console.error('Context menu failed:', err);
      return;
    }
    if (!menuLive.current) return;
    if (action === 'copy') navigator.clipboard?.writeText(has ? selected : live.current.translation).catch(() => undefined);
    else if (action === 'paste') {
      const clip = await navigator.clipboard?.readText().catch(() => '');
      if (clip) setInputText((t) => t + clip);
    } else if (action === 'cut' && range) {
      const [a, b] = range;
      navigator.clipboard?.writeText(selected).catch(() => undefined);
      setInputText((t) => t.slice(0, a) + t.slice(b));
    } else if (action === 'insight' && zone === 'result') void lookupSelection(selected);
    else if (action === 'settings') invoke('open_settings').catch(() => undefined);
  }

  // --- keys -----------------------------------------------------------------------------
  const { handleKeyDown } = window_keys({
    onEnter: () => void handleTranslate(live.current.inputText),
    onEscape: () => {
      const l = live.current;
      if (l.showInsight && l.isLoading) {
        cancelTranslation();
        closePane();
        return true;
      }
      if (l.showInsight) return closePane(), true;
      if (l.isLoading) return cancelTranslation(), true;
      setPinned(false);
      return false;
    },
  });
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Backspace' && live.current.inputText === '') {
      clearOutput();
      return;
    }
    handleKeyDown(e);
  };

  // --- start: pin state and the four listeners --------------------------------------------
  useEffect(() => {
    let alive = true;
    const removers: Unlisten[] = [];
    invoke<boolean>('get_sticky_state').then((v) => alive && setPinned(v === true), () => undefined);
    const ghostShown = (payload: unknown) => {
      setError(null);
      const text = typeof payload === 'string' ? payload.trim() : '';
      if (text !== '') {
        setInputText(text);
        void handleTranslate(text, { force: true });
      }
      viewRef.current?.focus();
      setTimeout(() => {
        inputRef.current?.focus();
        inputRef.current?.select();
      }, 10);
    };
    const pulse = () => {
      setIsPulsing(true);
      setTimeout(() => setIsPulsing(false), 1000);
    };
    const ocr = (payload: unknown) => {
      const full = payload && typeof payload === 'object' ? (payload as { full_text?: unknown }).full_text : '';
      const text = typeof full === 'string' ? full : '';
      if (text !== '' && !text.startsWith('OCR Error')) {
        setInputText(text);
        void handleTranslate(text, { force: true });
      } else setError(text || 'Mirel Vision: No text found.');
    };
    const snipe = () => {
      setInputText('');
      setTranslation('');
      setError(null);
      setDetected(null);
    };
    const table: Array<[string, (p: unknown) => void]> = [
      ['ghost-shown', ghostShown],
      ['snipe-start', snipe],
      ['ocr-result', ocr],
      ['mirel-pulse', pulse],
    ];
    (async () => {
      for (const [name, fn] of table) {
        const u = await listen(name, (e) => fn(e.payload));
        if (!alive) return u();
        removers.push(u);
      }
    })().catch(() => undefined);
    const on = () => setOnline(true);
    const off = () => setOnline(false);
    window.addEventListener('online', on);
    window.addEventListener('offline', off);
    return () => {
      alive = false;
      menuLive.current = false;
      removers.forEach((u) => u());
      window.removeEventListener('online', on);
      window.removeEventListener('offline', off);
    };
  }, []);

  // Focus: the pane takes it when it opens, and gives it back when it closes.
  useEffect(() => {
    if (showInsight) paneRef.current?.focus();
    else if (!document.activeElement || document.activeElement === document.body) (explainRef.current && !explainRef.current.disabled ? explainRef.current : viewRef.current)?.focus();
  }, [showInsight]);

  // --- fitting the window to its content --------------------------------------------------
  const fit = useRef({ run: 0, overhead: null as number | null, lastHeight: null as number | null, lastPane: false, remembered: null as number | null });
  const outputRef = useRef<HTMLDivElement>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const paneBodyRef = useRef<HTMLDivElement>(null);
  const paneHeadRef = useRef<HTMLDivElement>(null);
  const inputBoxRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const f = fit.current;
    const run = ++f.run;
    const frame = requestAnimationFrame(async () => {
      const view = viewRef.current;
      const inputBox = inputBoxRef.current;
      const out = outputRef.current;
      if (!view || !inputBox || !out) return;
      // Measured afresh until the output box first grows past its minimum, then kept.
      let useOverhead = f.overhead ?? 0;
      if (f.overhead === null) {
        useOverhead = view.clientHeight - inputBox.offsetHeight - out.offsetHeight;
        if (out.offsetHeight > 120) f.overhead = useOverhead;
      }
      let content: number;
      if (showInsight && paneBodyRef.current) content = paneBodyRef.current.scrollHeight + (paneHeadRef.current?.offsetHeight ?? 0);
      else {
        const sc = scrollRef.current;
        if (sc) {
          const old = sc.style.height;
          sc.style.height = 'auto';
          content = sc.scrollHeight;
          sc.style.height = old;
        } else content = 120;
      }
      const height = fittedHeight(useOverhead, inputBox.offsetHeight, content);
      if (f.lastHeight !== null && f.lastPane === showInsight && Math.abs(height - f.lastHeight) < 4) return;
      try {
        const scale = await currentScaleFactor();
        if (run !== f.run) return;
        const { width, remembered } = fittedWidth(showInsight, window.innerWidth, f.remembered);
        f.remembered = remembered;
        f.lastHeight = height;
        f.lastPane = showInsight;
        await invoke('plugin:window|set_size', { width: Math.round(width * scale), height: Math.round(height * scale) });
      } catch (err) {
        console.error('Ghost auto-resize failed:', err);
        f.lastHeight = null;
      }
    });
    return () => cancelAnimationFrame(frame);
  }, [inputText, translation, insightText, showInsight]);

  // --- drawing ----------------------------------------------------------------------------
  const gpuOff = !store.hardwareAcceleration.value;
  const keepOpen = store.keepGhostOpen.value;
  const shownPinned = pinned || keepOpen;
  const tooLong = inputText.length > character_budget;
  const blank = inputText.trim() === '';
  const running = isLoading && loadingType === 'translate';
  const high = hazardLevel === 'high';
  const customText = store.customPrompt.value;
  const lastSource = store.lastSourceLang.value;
  const autoTitle = sourceLang !== 'Auto' ? 'Switch to Auto-detect' : lastSource ? `Auto-detect — press again for ${lastSource}` : 'Auto-detect source language';
  const iconBtn = 'absolute top-1 z-[60] p-1 text-slate-500 hover:text-white';
  const dot =
    hazardLevel === 'safe' ? null : hazardLevel === 'high' ? 'bg-rose-500' : hazardLevel === 'medium' ? 'bg-amber-500' : 'bg-amber-400';
  const dotMotion = gpuOff ? '' : hazardLevel === 'high' ? 'animate-ping' : hazardLevel === 'medium' ? 'animate-pulse' : '';
  const paneHead =
    insightTitle === SUGGEST_TITLE
      ? 'bg-slate-900/20 text-indigo-400/80'
      : hazardLevel === 'high'
        ? 'bg-rose-900/40 border-b border-rose-500/30 font-bold text-rose-400'
        : hazardLevel === 'medium'
          ? 'bg-amber-900/40 border-b border-amber-500/30 font-bold text-amber-400'
          : hazardLevel === 'low'
            ? 'bg-amber-700/20 border-b border-amber-500/20 text-amber-300/90'
            : 'bg-slate-900/20 border-b border-slate-800/30 text-indigo-400/80';
  const mainLabel = running ? 'Cancel' : isLoading ? 'Wait...' : isFromCache ? 'Refine' : 'Translate';

  return (
    <div
      ref={viewRef}
      data-view="main"
      data-gpu={gpuOff ? 'off' : 'on'}
      tabIndex={-1}
      onKeyDown={onKeyDown}
      onContextMenu={onContextMenu}
      class={`relative flex h-full w-full flex-col overflow-hidden rounded-xl border border-slate-700 bg-[#0f172a] p-6 outline-none ${isPulsing ? (gpuOff ? 'outline-2' : 'outline-4') + ' outline-indigo-500/50' : ''}`}
      style={isPulsing ? { outlineStyle: 'solid' } : undefined}
    >
      <DragHandle />
      <div class="mb-2 flex items-center justify-between">
        <div class="flex items-center gap-2 opacity-40 hover:opacity-70">
          <img src="/Qarn-1.png" alt="qarn-logo" width={64} />
          <div class="flex items-center gap-0.5" data-shortcut>
            {shortcutCaps(store.summonShortcut.value).map((k, i) => (
              <span key={i} class="flex items-center gap-0.5">
                {i > 0 && <span class="text-[9px] text-slate-500">+</span>}
                <kbd class="rounded border border-slate-700 px-1 font-mono text-[9px] uppercase text-slate-400">{k}</kbd>
              </span>
            ))}
          </div>
        </div>
        <MinimizeButton preventDrag={preventDrag} className={`${iconBtn} right-0`} />
        <button type="button" title="Settings" class={`${iconBtn} right-[24px]`} onMouseDown={preventDrag} onClick={() => invoke('open_settings').catch(() => undefined)}>
          <S n="gear" />
        </button>
        <button type="button" title="History" class={`${iconBtn} right-[56px]`} onMouseDown={preventDrag} onClick={() => invoke('open_history').catch(() => undefined)}>
          <S n="history" />
        </button>
        <button type="button" title="Screen Snipe (Ctrl + Alt + S)" class={`${iconBtn} right-[92px]`} onMouseDown={preventDrag} onClick={() => invoke('start_snipe').catch(() => undefined)}>
          <S n="snipe" />
        </button>
        <button type="button" title="Capture Screen (Ctrl + Alt + T)" class={`${iconBtn} right-[128px]`} onMouseDown={preventDrag} onClick={() => invoke('start_screen_capture_choice').catch(() => undefined)}>
          <S n="screen" />
        </button>
      </div>

      <div class="mb-2 flex items-center justify-end gap-2 border-b border-slate-800 pb-2 text-[10px]" onMouseDown={preventDrag}>
        <LanguagePicker label="source" variant="ghost" currentLang={sourceLang} recentLangs={recent} onSelect={(l) => void chooseSource(l)} />
        <button type="button" title={autoTitle} class={`rounded px-1.5 py-0.5 font-bold ${sourceLang === 'Auto' ? 'bg-indigo-500/20 text-indigo-300' : 'text-slate-500'}`} onClick={() => void pressAuto()}>
          Auto
        </button>
        {sourceLang === 'Auto' && detectedSourceLang && (
          <span data-detected title={`Detected: ${detectedSourceLang}`} class="text-slate-400">
            · {detectedSourceLang}
          </span>
        )}
        <button
          type="button"
          disabled={sourceLang === 'Auto'}
          title={sourceLang === 'Auto' ? 'Set a source language to swap' : 'Swap source & target'}
          class="flex items-center gap-1 font-bold text-slate-500 hover:text-white disabled:opacity-40"
          onClick={() => void swap()}
        >
          <S n="swap" size={10} /> SWAP
        </button>
        <LanguagePicker label="target" variant="ghost" currentLang={targetLang} recentLangs={recent} onSelect={(l) => void chooseTarget(l)} />
        <button
          type="button"
          data-pin={shownPinned ? 'on' : 'off'}
          disabled={keepOpen}
          title={keepOpen ? 'Kept open (Settings)' : pinned ? 'Unpin (auto-hide on outside click)' : 'Pin (keep open)'}
          class={`p-1 ${shownPinned ? 'text-indigo-400' : 'text-slate-500'} ${keepOpen ? 'opacity-40' : ''}`}
          onClick={() =>
            invoke<boolean>('toggle_sticky').then(
              (v) => setPinned(v === true),
              (err) => console.error('Toggle sticky failed:', err),
            )
          }
        >
          <S n="pin" size={12} />
        </button>
        {store.isSavingHistory.value && <span class="text-slate-500">Saving...</span>}
        <span title={online ? 'Internet Connected' : 'Internet Offline - AI Unavailable'} class={`h-1.5 w-1.5 rounded-full ${online ? 'bg-emerald-500' : 'bg-rose-500'}`} />
        {isFromCache && <span class="rounded bg-indigo-500/20 px-1.5 py-0.5 font-bold uppercase text-indigo-300">Cached</span>}
      </div>

      <div class="flex min-h-0 flex-1 gap-4">
        <div class="flex min-w-0 flex-1 flex-col gap-2">
          <div ref={inputBoxRef} data-zone="input" class="relative">
            <textarea
              ref={inputRef}
              value={inputText}
              placeholder="Select text to translate..."
              class="max-h-[200px] min-h-[96px] w-full resize-none rounded-lg border border-slate-800 bg-slate-900/50 p-3 pb-6 text-sm text-slate-100 outline-none focus:border-indigo-500/50"
              style={{ height: `${Math.min(200, Math.max(96, 24 + 20 * (inputText.split('\n').length + Math.floor(inputText.length / 60))))}px` }}
              onInput={(e) => setInputText(e.currentTarget.value)}
            />
            <div class="absolute bottom-2 right-3 flex items-center gap-2 text-[10px]">
              {inputText !== '' && (
                <button
                  type="button"
                  title="Clear Text"
                  class="text-slate-500 hover:text-white"
                  onClick={() => {
                    if (live.current.isLoading) cancelTranslation();
                    setInputText('');
                    setTranslation('');
                    setError(null);
                    setDetected(null);
                  }}
                >
                  <S n="x" size={10} />
                </button>
              )}
              <span data-counter class={tooLong ? 'font-bold text-rose-500' : 'text-slate-600'}>
                {inputText.length}/{character_budget}
              </span>
            </div>
            {tooLong && (
              <div data-excess class="mt-1 text-[10px] text-rose-400">
                Limit Exceeded <s>{inputText.slice(character_budget, character_budget + 200)}</s>
                {inputText.length > character_budget + 200 ? '...' : ''}
              </div>
            )}
          </div>

          <div ref={outputRef} data-zone="result" data-surface="output" class="relative flex min-h-[120px] flex-1 flex-col rounded-lg border border-dashed border-slate-700 p-3">
            {running && (
              <div role="status" aria-live="polite" class="absolute inset-0 z-10 flex flex-col items-center justify-center gap-2 bg-slate-950/70">
                <Spinner />
                <span class="text-[10px] font-bold uppercase tracking-widest text-indigo-300">Mirel Translating...</span>
                <button type="button" aria-label="Cancel translation" class="text-[10px] text-slate-400 hover:text-white" onClick={cancelTranslation}>
                  Cancel
                </button>
              </div>
            )}
            {error ? (
              <div data-error-panel class="selectable text-xs text-rose-300">
                <div class="font-bold">Mirel Error:</div>
                <div data-error-text>{error}</div>
                <div class="mt-2 flex gap-2">
                  <button type="button" class="rounded bg-rose-500/20 px-2 py-1" onClick={() => void handleTranslate(live.current.inputText)}>
                    Retry
                  </button>
                  <button type="button" class="px-2 py-1 text-slate-400" onClick={() => invoke('open_settings').catch(() => undefined)}>
                    Need help? → Support
                  </button>
                </div>
              </div>
            ) : translation ? (
              <div ref={scrollRef} class={`selectable min-h-0 flex-1 overflow-y-auto text-sm text-slate-100 ${copiedId === 'translation' ? 'shadow-[0_0_12px_rgba(99,102,241,0.4)]' : ''}`}>
                <div data-translation>
                  <KeywordText text={translation} keywords={keywords} highlights={outputHighlights} />
                </div>
                {(hazardLevel === 'high' || hazardLevel === 'medium') && (
                  <div data-hazard={hazardLevel} class={`mt-2 flex items-start gap-2 rounded p-2 text-[11px] ${high ? 'bg-rose-900/30 text-rose-300' : 'bg-amber-900/30 text-amber-300'}`}>
                    <S n={high ? 'octagon' : 'triangle'} size={12} />
                    <div>
                      <div class="font-bold">{high ? 'High Cultural Risk' : 'Cultural Nuance'}</div>
                      {hazardReason && <i>{hazardReason}</i>}
                    </div>
                  </div>
                )}
                <div class="mt-2 flex justify-end gap-2 text-[10px] text-slate-500">
                  {inputText === '' && (
                    <button type="button" onClick={clearOutput}>
                      Clear result
                    </button>
                  )}
                  <button type="button" aria-label="Copy translation" onClick={() => copy(translation, 'translation')}>
                    {copiedId === 'translation' ? <S n="check" size={12} /> : 'Copy translation'}
                  </button>
                </div>
              </div>
            ) : (
              <div class="text-xs italic text-slate-600">{isPulsing ? 'Mirel detected a copy...' : 'Insight will appear here...'}</div>
            )}
          </div>
        </div>

        {showInsight && (
          <div ref={paneRef} tabIndex={-1} aria-label="Mirel insight" data-pane class="flex w-[360px] shrink-0 flex-col overflow-hidden rounded-lg border border-slate-800 outline-none motion-safe:animate-insight-drawer-in">
            <div ref={paneHeadRef} class={`flex items-center gap-2 px-3 py-2 text-[11px] uppercase tracking-wider ${paneHead}`}>
              <S n={insightTitle === INSIGHT_TITLE && hazardLevel !== 'safe' ? 'triangle' : 'sparkles'} size={12} />
              <span data-pane-title class="flex-1">
                {insightTitle}
              </span>
              {insightText && !isLoading && (
                <button type="button" title="Copy Insight" onClick={() => copy(insightText, 'insight')}>
                  {copiedId === 'insight' ? <S n="check" size={12} /> : <Icon name="clipboard" size={12} />}
                </button>
              )}
              <button type="button" aria-label="Close insight" onClick={closePane}>
                <S n="x" size={12} />
              </button>
            </div>
            <div ref={paneBodyRef} data-zone="result" data-surface="insight" class="selectable min-h-0 flex-1 overflow-y-auto p-3 text-xs text-slate-200">
              {isLoading && loadingType !== 'translate' ? (
                <div class="flex flex-col items-center gap-2">
                  <Spinner />
                  <button type="button" aria-label="Cancel insight" class="text-[10px] text-slate-400" onClick={cancelTranslation}>
                    Cancel
                  </button>
                </div>
              ) : (
                <PaneMarkdown text={insightText} />
              )}
            </div>
          </div>
        )}
      </div>

      <div class="mt-2 flex flex-wrap gap-1 opacity-60 hover:opacity-100" onMouseDown={preventDrag}>
        {TONES.map((t) => (
          <button
            key={t}
            type="button"
            data-tone={t}
            class={`flex items-center gap-1 rounded px-2 py-0.5 text-[9px] font-bold uppercase ${tone === t ? 'text-amber-400' : 'text-slate-500'}`}
            onClick={(e) => void chooseTone(t, e.currentTarget)}
          >
            {t === 'custom' && customText.trim() !== '' && <S n="pen" size={9} />}
            {t}
            {t === 'custom' && customText.trim() !== '' && <span class="normal-case">{customText}</span>}
          </button>
        ))}
      </div>

      <div class="mt-2 flex items-center justify-between" onMouseDown={preventDrag}>
        <div class="text-[9px] uppercase text-slate-600">
          <kbd>ENTER</kbd> Translate · <kbd>ESC</kbd> {isLoading ? 'Cancel' : 'Hide'}
        </div>
        <div class="flex items-center gap-2">
          <button
            type="button"
            title={high ? 'Disabled for high-risk content' : 'Suggestions'}
            aria-label="Suggestions"
            disabled={isLoading || blank || !translation || high}
            class={`rounded p-2 disabled:opacity-40 ${showInsight && insightTitle === SUGGEST_TITLE ? 'bg-indigo-600/80 text-white' : 'text-slate-400'}`}
            onClick={() => void startInsight('suggest')}
          >
            <S n="bulb" size={14} />
          </button>
          <button
            ref={explainRef}
            type="button"
            title="Contextual learning"
            disabled={isLoading || blank}
            class={`flex items-center gap-1 rounded px-3 py-2 text-[10px] font-bold uppercase disabled:opacity-40 ${showInsight && insightTitle === INSIGHT_TITLE ? 'bg-indigo-600/80 text-white' : 'text-slate-300'}`}
            onClick={() => void startInsight('explain')}
          >
            {dot ? <span data-hazard-dot={hazardLevel} class={`h-2 w-2 rounded-full ${dot} ${dotMotion}`} /> : <S n="sparkles" size={12} />}
            Explain
          </button>
          <button
            type="button"
            data-main-button
            disabled={!running && (isLoading || blank)}
            class="min-w-[130px] rounded-lg bg-indigo-600 px-4 py-2 text-xs font-bold uppercase tracking-wider text-white hover:bg-indigo-500 disabled:opacity-40"
            onClick={() => (running ? cancelTranslation() : void handleTranslate(inputText, { skipCache: isFromCache }))}
          >
            {mainLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

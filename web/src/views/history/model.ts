// The history window's state and everything that changes it: the search, and the drawer of an
// entry's explanation or suggestions with its one request at a time. The components draw these
// signals and hand clicks and keys to the actions; the actions read the signals when they run.
import { computed, effect, signal } from '@preact/signals';
import { hasBackendConfig } from '../../services/ai';
import { classifyError, classifiedText, redactLogText } from '../../lib/errors';
import { MALFORMED_INSIGHT, requestExplanation, requestSuggestions } from '../../services/insight';
import { drawableKeywords } from '../../lib/render/KeywordText';
import { updateHistoryEntry } from '../../store/actions';
import { addToast, store, type HistoryEntry } from '../../store/app-store';
import { FIELDS, entryAddress, filterHistory, preflight, savedText, type DrawerField } from './logic';

export interface Drawer {
  entryId: string;
  field: DrawerField;
  text: string;
  loading: boolean;
}

export function createHistoryView() {
  const query = signal('');
  const drawer = signal<Drawer | null>(null);
  // Each drawer takes a number; a reply is shown only while its number is the newest.
  let counter = 0;

  const closeDrawer = () => {
    counter++;
    drawer.value = null;
  };

  /** Escape: an open drawer closes (its request dropped); false lets the window hide. */
  const onEscape = (): boolean => {
    if (!drawer.value) return false;
    closeDrawer();
    return true;
  };

  async function openField(entry: HistoryEntry, field: DrawerField): Promise<void> {
    const id = entryAddress(entry);
    const current = drawer.value;
    if (current && current.entryId === id && current.field === field) return closeDrawer();
    const saved = savedText(entry, field);
    if (saved !== null) {
      counter++;
      drawer.value = { entryId: id, field, text: saved, loading: false };
      return;
    }
    const source = typeof entry.source_text === 'string' ? entry.source_text.trim() : '';
    const target = typeof entry.translated_text === 'string' ? entry.translated_text.trim() : '';
    if (source === '' || (field === 'suggestions' && target === '')) return;
    const feature = field === 'explanation' ? 'insight' : 'suggest';
    const blocked = preflight(source, store.byokEnabled.value && store.byokFeatures.value[feature] === true, hasBackendConfig());
    if (blocked) {
      addToast(blocked, 'error');
      return;
    }
    const run = ++counter;
    drawer.value = { entryId: id, field, text: '', loading: true };
    const targetLang = String(entry.target_lang ?? '');
    const tone = typeof entry.tone === 'string' && entry.tone !== '' ? entry.tone : store.translationTone.value;
    try {
      const text =
        field === 'explanation'
          ? (await requestExplanation(source, targetLang, null, tone)).explanation
          : await requestSuggestions(source, target, targetLang, tone);
      if (run !== counter) return;
      drawer.value = { entryId: id, field, text, loading: false };
      await updateHistoryEntry(id, { [field]: text });
    } catch (err) {
      console.error(`History ${field} error:`, redactLogText(typeof err === 'string' ? err : err instanceof Error ? err.message : String(err)));
      if (run !== counter) return;
      drawer.value = null;
      addToast(err === MALFORMED_INSIGHT ? MALFORMED_INSIGHT : classifiedText(classifyError(err)), 'error');
    }
  }

  // Entries stored by earlier builds hold every keyword of their reply, thousands at times, which
  // the page is handed anew at each opening (a second of its thread for five such). Each is stored
  // once with the keywords it is drawn with, so that later openings receive no more than those.
  const trimmed = new Set<string>();
  const trimKeywords = () =>
    effect(() => {
      const patches: Array<[string, Record<string, unknown>]> = [];
      for (const entry of store.history.value) {
        const id = entryAddress(entry);
        if (id === '' || trimmed.has(id) || !Array.isArray(entry.keywords)) continue;
        const kept = drawableKeywords(entry.keywords);
        if (kept.length === entry.keywords.length) continue;
        trimmed.add(id);
        patches.push([id, { keywords: kept }]);
      }
      // One entry a task once the list is drawn (a patch changes the list this effect reads): all
      // at once drew every card anew in the task that had just drawn them.
      const next = () => {
        const [id, patch] = patches.shift()!;
        void updateHistoryEntry(id, patch);
        if (patches.length > 0) setTimeout(next, 0);
      };
      if (patches.length > 0) setTimeout(next, 0);
    });

  return {
    trimKeywords,
    query,
    drawer,
    /** The entries the search lets through, newest first as stored. */
    list: computed(() => filterHistory(store.history.value, query.value)),
    /** Nothing read yet: the list is not known to be empty. */
    reading: computed(() => store.isLoading.value && store.history.value.length === 0),
    drawerTitle: computed(() => {
      const d = drawer.value;
      return d ? FIELDS.find((f) => f.field === d.field)!.title : '';
    }),
    setQuery: (text: string) => (query.value = text),
    closeDrawer,
    onEscape,
    openField,
  };
}

export type HistoryModel = ReturnType<typeof createHistoryView>;

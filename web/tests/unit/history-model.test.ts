import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

// The history window's model without its components: the search, the drawer and its requests.
let core: FakeCore;
let app: typeof import('../../src/store/app-store');
let model: typeof import('../../src/views/history/model');

const entry = (id: string, source: string, extra: Record<string, unknown> = {}) => ({
  id,
  source_text: source,
  translated_text: `${source} (fr)`,
  target_lang: 'French',
  created_at: '2026-01-01T00:00:00.000Z',
  ...extra,
});

beforeEach(async () => {
  vi.resetModules();
  core = installFakeCore({ label: 'history' });
  app = await import('../../src/store/app-store');
  model = await import('../../src/views/history/model');
  const s = app.store;
  s.byokEnabled.value = true;
  s.byokProvider.value = 'groq';
  s.byokKeys.value = { groq: 'gsk' };
  s.byokModels.value = { groq: 'm' };
  s.byokFeatures.value = { translation: true, insight: true, suggest: true, lookup: true };
  s.history.value = [entry('a', 'The cat', { explanation: 'Saved words.' }), entry('b', 'A dog')];
});

describe('the history model', () => {
  it('is reading, not empty, until the store has loaded', () => {
    const h = model.createHistoryView();
    app.store.history.value = [];
    expect(h.reading.value).toBe(true);
    app.store.isLoading.value = false;
    expect(h.reading.value).toBe(false);
    expect(h.list.value).toEqual([]);
  });

  it('searches, opens a saved explanation at once, and Escape closes only the drawer', () => {
    const h = model.createHistoryView();
    h.setQuery('dog');
    expect(h.list.value.map((e) => e.id)).toEqual(['b']);
    h.setQuery('');
    void h.openField(app.store.history.value[0], 'explanation');
    expect(h.drawer.value).toMatchObject({ entryId: 'a', field: 'explanation', text: 'Saved words.', loading: false });
    expect(h.drawerTitle.value).toBe('Mirel Insight');
    expect(h.onEscape()).toBe(true);
    expect(h.drawer.value).toBe(null);
    expect(h.onEscape()).toBe(false);
  });

  it('drops the reply of a drawer closed meanwhile, and keeps a fetched one in the entry', async () => {
    const h = model.createHistoryView();
    core.scriptAi('explain_text', { hold: 'late', reply: JSON.stringify({ explanation: 'Too late.' }) }, JSON.stringify({ explanation: 'In time.' }));
    const dog = app.store.history.value[1];
    const first = h.openField(dog, 'explanation');
    expect(h.drawer.value).toMatchObject({ entryId: 'b', loading: true });
    await settle(core);
    h.closeDrawer();
    core.release('late');
    await first;
    await settle(core);
    expect(h.drawer.value).toBe(null);
    await h.openField(dog, 'explanation');
    await settle(core);
    expect(h.drawer.value).toMatchObject({ entryId: 'b', text: 'In time.', loading: false });
    expect(core.callsOf('update_local_history_entry').map((c) => c.args)).toEqual([{ entryId: 'b', patch: { explanation: 'In time.' } }]);
  });
});

describe('entries stored with more keywords than are drawn', () => {
  it('stores each once with the keywords it is drawn with, one a task after the drawing, and leaves the others alone', async () => {
    const { MAX_TERMS } = await import('../../src/lib/render/term-matcher');
    const many = Array.from({ length: 5_000 }, (_, i) => ({ word: `k${i}`, definition: `d${i}` }));
    app.store.history.value = [
      entry('a', 'Many', { keywords: many }),
      entry('b', 'Few', { keywords: many.slice(0, 3) }),
      entry('c', 'More', { keywords: many.slice(1) }),
    ];
    const h = model.createHistoryView();
    const stop = h.trimKeywords();
    const stored = () => core.callsOf('update_local_history_entry').length;
    // The task that draws the list (its microtasks too) stores nothing; then one entry a task.
    for (let i = 0; i < 5; i++) await Promise.resolve();
    expect(stored()).toBe(0);
    await new Promise((ok) => setTimeout(ok, 0));
    expect(stored()).toBe(1);
    await settle(core);
    const patches = core.callsOf('update_local_history_entry').map((c) => c.args);
    expect(patches).toEqual([
      { entryId: 'a', patch: { keywords: many.slice(0, MAX_TERMS) } },
      { entryId: 'c', patch: { keywords: many.slice(1, MAX_TERMS + 1) } },
    ]);
    expect(app.store.history.value.map((e) => (e.keywords as unknown[]).length)).toEqual([MAX_TERMS, 3, MAX_TERMS]);
    // The list changing again patches nothing more.
    app.store.history.value = [...app.store.history.value];
    await settle(core);
    expect(stored()).toBe(2);
    stop();
  });
});

// A text field that saves what is typed into it: when the typing pauses, on Enter and when the
// field is left. The field keeps what was typed: a new stored value is shown only while nothing
// typed here waits to be saved or is being saved, so the answer to an earlier save (or the change
// event it sends) never takes back the keys typed after it. The saves themselves run in order in
// the store, so what is stored is the last text typed.
import type { TargetedEvent, TargetedKeyboardEvent } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { addSaver, holdUnsaved } from '../../store/unsaved-edits';

export const SAVE_PAUSE_MS = 400;

type Save = (text: string) => Promise<void>;

interface DraftState {
  scope: unknown;
  text: string;
  /** The stored value last seen, so that only a change of it reaches the field. */
  seen: string;
  /** A typed text not handed to its save yet, with the save of the moment it was typed. */
  waiting: { text: string; save: Save } | null;
  timer: ReturnType<typeof setTimeout> | null;
  saving: number;
  last: Promise<void>;
  /** The name its unsaved text is kept under, when it is kept. */
  keepAs?: string;
  /** Held while a text waits or is being saved: the core asks for it before it reads. */
  release: (() => void) | null;
}

/** Tells the page's unsaved edits whether this field holds one now. */
function hold(st: DraftState): void {
  const holding = st.waiting !== null || st.saving > 0;
  if (holding && !st.release) st.release = holdUnsaved();
  else if (!holding && st.release) {
    st.release();
    st.release = null;
  }
}

const fresh = (scope: unknown, stored: string, keepAs?: string): DraftState => ({
  scope,
  text: stored,
  seen: stored,
  waiting: null,
  timer: null,
  saving: 0,
  last: Promise.resolve(),
  keepAs,
  release: null,
});

// A text typed and not saved yet outlives a reload of the page (its web process ended): it is
// kept in the page's session storage until its save has ended, and the field loaded again takes
// it up and saves it. A new start of the program keeps nothing. Secrets are never kept.
const KEPT_PREFIX = 'qarn.draft.';
const MAX_KEPT = 100_000;

function keep(st: DraftState, text: string | null): void {
  if (!st.keepAs) return;
  try {
    if (text === null || text.length > MAX_KEPT) window.sessionStorage.removeItem(KEPT_PREFIX + st.keepAs);
    else window.sessionStorage.setItem(KEPT_PREFIX + st.keepAs, text);
  } catch {
    // No storage: the text is only not kept.
  }
}

function kept(keepAs: string | undefined): string | null {
  if (!keepAs) return null;
  try {
    const v = window.sessionStorage.getItem(KEPT_PREFIX + keepAs);
    return v !== null && v.length <= MAX_KEPT ? v : null;
  } catch {
    return null;
  }
}

function flushState(st: DraftState): Promise<void> {
  if (st.timer) clearTimeout(st.timer);
  st.timer = null;
  const w = st.waiting;
  if (w) {
    st.waiting = null;
    st.saving++;
    const done = () => {
      st.saving--;
      // Saved, and nothing typed since: nothing waits to be kept.
      if (!st.waiting && st.saving === 0) keep(st, null);
      hold(st);
    };
    st.last = w.save(w.text).then(done, done);
  }
  hold(st);
  return st.last;
}

export interface Draft {
  value: string;
  onInput(e: TargetedEvent<HTMLInputElement, Event>): void;
  onKeyDown(e: TargetedKeyboardEvent<HTMLInputElement>): void;
  onBlur(): void;
  /** Saves what waits at once; resolves when every save of the field so far has ended. */
  flush(): Promise<void>;
}

/**
 * scope: what the text belongs to (the provider of a key); a new scope starts a new draft.
 * keepAs: the unsaved text outlives a reload of the page under this name (never for a secret).
 */
export function useDraft(
  stored: string,
  save: Save,
  scope: unknown = null,
  pauseMs = SAVE_PAUSE_MS,
  keepAs?: string,
): Draft {
  const [, redraw] = useState(0);
  const ref = useRef<DraftState | null>(null);
  if (ref.current === null) {
    ref.current = fresh(scope, stored, keepAs);
    const unsaved = kept(keepAs);
    if (unsaved !== null && unsaved !== stored) {
      const st = ref.current;
      st.text = unsaved;
      st.waiting = { text: unsaved, save };
      st.timer = setTimeout(() => void flushState(st), pauseMs);
      hold(st);
    }
  }
  if (ref.current.scope !== scope) {
    // The old scope's typing goes to the old scope's save.
    void flushState(ref.current);
    ref.current = fresh(scope, stored, keepAs);
  }
  const st = ref.current;
  if (stored !== st.seen) {
    st.seen = stored;
    if (!st.waiting && st.saving === 0) st.text = stored;
  }
  useEffect(() => {
    const removeSaver = addSaver(() => (ref.current ? flushState(ref.current) : Promise.resolve()));
    return () => {
      removeSaver();
      if (ref.current) void flushState(ref.current);
    };
  }, []);

  return {
    value: st.text,
    onInput(e) {
      st.text = e.currentTarget.value;
      st.waiting = { text: st.text, save };
      hold(st);
      keep(st, st.text);
      if (st.timer) clearTimeout(st.timer);
      st.timer = setTimeout(() => void flushState(st), pauseMs);
      redraw((n) => n + 1);
    },
    onKeyDown(e) {
      if (e.key === 'Enter') void flushState(st);
    },
    onBlur() {
      void flushState(st);
    },
    flush: () => flushState(st),
  };
}

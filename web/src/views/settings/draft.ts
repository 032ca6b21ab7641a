// A text field that saves what is typed into it: when the typing pauses, on Enter and when the
// field is left. The field keeps what was typed: a new stored value is shown only while nothing
// typed here waits to be saved or is being saved, so the answer to an earlier save (or the change
// event it sends) never takes back the keys typed after it. The saves themselves run in order in
// the store, so what is stored is the last text typed.
import type { TargetedEvent, TargetedKeyboardEvent } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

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
}

const fresh = (scope: unknown, stored: string): DraftState => ({
  scope,
  text: stored,
  seen: stored,
  waiting: null,
  timer: null,
  saving: 0,
  last: Promise.resolve(),
});

function flushState(st: DraftState): Promise<void> {
  if (st.timer) clearTimeout(st.timer);
  st.timer = null;
  const w = st.waiting;
  if (w) {
    st.waiting = null;
    st.saving++;
    const done = () => {
      st.saving--;
    };
    st.last = w.save(w.text).then(done, done);
  }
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

/** scope: what the text belongs to (the provider of a key); a new scope starts a new draft. */
export function useDraft(stored: string, save: Save, scope: unknown = null, pauseMs = SAVE_PAUSE_MS): Draft {
  const [, redraw] = useState(0);
  const ref = useRef<DraftState | null>(null);
  if (ref.current === null) ref.current = fresh(scope, stored);
  if (ref.current.scope !== scope) {
    // The old scope's typing goes to the old scope's save.
    void flushState(ref.current);
    ref.current = fresh(scope, stored);
  }
  const st = ref.current;
  if (stored !== st.seen) {
    st.seen = stored;
    if (!st.waiting && st.saving === 0) st.text = stored;
  }
  useEffect(() => () => void (ref.current && flushState(ref.current)), []);

  return {
    value: st.text,
    onInput(e) {
      st.text = e.currentTarget.value;
      st.waiting = { text: st.text, save };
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

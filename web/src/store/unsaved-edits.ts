// Edits this page holds that the core has not got yet: a field's text waiting for the typing to
// pause, a save under way. The core hears when the page starts and stops holding some; before it
// reads what they change (another window's request reading the own key, the program's end) it asks
// for them ("qarn://save-edits"), and the page saves them at once and answers, so that what the
// user typed last is what is read, and nothing typed is lost at quit.
import { invoke, listen } from '../bridge';

export const SAVE_EDITS_EVENT = 'qarn://save-edits';

type Saver = () => Promise<void>;

const savers = new Set<Saver>();
let holds = 0;

function tell(unsaved: boolean): void {
  invoke('note_unsaved_edits', { unsaved }).catch(() => undefined);
}

/** Marks an edit held until the returned function is called (once). */
export function holdUnsaved(): () => void {
  answerSaveRequests();
  if (holds++ === 0) tell(true);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    if (--holds === 0) tell(false);
  };
}

/** A saver runs when the core asks for the edits: it saves what waits and resolves when saved. */
export function addSaver(save: Saver): () => void {
  savers.add(save);
  return () => void savers.delete(save);
}

/** Saves every held edit now; resolves once every save so far has ended, failed ones included. */
export function saveUnsavedEdits(): Promise<void> {
  return Promise.all([...savers].map((s) => s().catch(() => undefined))).then(() => undefined);
}

let listening = false;

/** Answers the core's requests for this page's edits; once per page, from its first held edit. */
function answerSaveRequests(): void {
  if (listening) return;
  listening = true;
  void listen<{ round?: unknown }>(SAVE_EDITS_EVENT, (e) => {
    const round = e.payload && typeof e.payload.round === 'number' ? e.payload.round : null;
    if (round === null) return;
    void saveUnsavedEdits().then(() => invoke('unsaved_edits_saved', { round }).catch(() => undefined));
  });
}

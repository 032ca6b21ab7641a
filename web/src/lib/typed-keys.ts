// Keys go to the field they were typed into. The web view hands keys to the page one at a time
// and clicks on a way of their own, so while the page is slow a click can overtake keys typed
// before it: they would arrive after the click moved the focus and land in the next field. Each
// event carries the time it was made at the desktop, which tells the true order: a key older
// than the last press goes to the text field that had the focus when it was typed.

// A key further back than this is not one held up behind a click (clocks that disagree).
const LATE_LIMIT_MS = 5000;

type TextField = HTMLInputElement | HTMLTextAreaElement;

// The input types that take text and offer a selection to edit it through.
const TEXT_TYPES = new Set(['text', 'password', 'search', 'url', 'tel']);

function textField(el: Element | null): TextField | null {
  if (el instanceof HTMLTextAreaElement) return el.readOnly || el.disabled ? null : el;
  if (el instanceof HTMLInputElement && TEXT_TYPES.has(el.type)) return el.readOnly || el.disabled ? null : el;
  return null;
}

function edit(field: TextField, text: string, start: number, end: number, inputType: string): void {
  const limit = field.maxLength;
  if (text !== '' && limit >= 0 && field.value.length - (end - start) + text.length > limit) return;
  field.setRangeText(text, start, end, 'end');
  field.dispatchEvent(new InputEvent('input', { bubbles: true, inputType, data: text === '' ? null : text }));
}

/** What the key would have done in the field: its own key handlers first, then the edit. */
function replay(field: TextField, e: KeyboardEvent): void {
  const again = new KeyboardEvent('keydown', {
    key: e.key,
    code: e.code,
    shiftKey: e.shiftKey,
    ctrlKey: e.ctrlKey,
    altKey: e.altKey,
    metaKey: e.metaKey,
    bubbles: true,
    cancelable: true,
  });
  if (!field.dispatchEvent(again) || e.ctrlKey || e.altKey || e.metaKey) return;
  const start = field.selectionStart ?? field.value.length;
  const end = field.selectionEnd ?? start;
  if ([...e.key].length === 1) edit(field, e.key, start, end, 'insertText');
  else if (e.key === 'Enter' && field instanceof HTMLTextAreaElement) edit(field, '\n', start, end, 'insertLineBreak');
  else if (e.key === 'Backspace' && (start !== end || start > 0))
    edit(field, '', start === end ? start - 1 : start, end, 'deleteContentBackward');
  else if (e.key === 'Delete' && (start !== end || end < field.value.length))
    edit(field, '', start, start === end ? end + 1 : end, 'deleteContentForward');
}

const guarded = new WeakSet<Window>();

/**
 * Installs the guard for the page's lifetime, once; the views with text fields call it as they
 * load, before they listen to keys themselves, so that it sees every key first.
 */
export function installTypedKeyOrder(target: Window = window): void {
  if (guarded.has(target)) return;
  guarded.add(target);
  let press: { at: number; field: TextField | null } | null = null;
  target.addEventListener(
    'mousedown',
    (e) => {
      press = { at: e.timeStamp, field: textField(target.document.activeElement) };
    },
    true,
  );
  const onKey = (e: KeyboardEvent) => {
    const field = press?.field;
    if (!press || !field || e.isComposing) return;
    // Older than the press, by no more than a queue of keys can hold.
    const before = press.at - e.timeStamp;
    if (before <= 0 || before > LATE_LIMIT_MS) return;
    if (target.document.activeElement === field || !field.isConnected) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.type === 'keydown') replay(field, e);
  };
  target.addEventListener('keydown', onKey, true);
  target.addEventListener('keyup', onKey, true);
}

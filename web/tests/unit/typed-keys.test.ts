import { describe, expect, it } from 'vitest';
import { installTypedKeyOrder } from '../../src/lib/typed-keys';

// A key made before a click but handed to the page after it goes to the field it was typed into.
installTypedKeyOrder();

const wait = () => new Promise((r) => setTimeout(r, 5));

function fields() {
  document.body.innerHTML = '<input id="a" type="password" maxlength="6"><input id="b" type="text">';
  const a = document.getElementById('a') as HTMLInputElement;
  const b = document.getElementById('b') as HTMLInputElement;
  const typedInto: string[] = [];
  for (const f of [a, b]) f.addEventListener('input', () => typedInto.push(f.id));
  return { a, b, typedInto };
}

/** Keys made now and handed over after a press that moved the focus from a to b. */
async function lateKeys(a: HTMLInputElement, b: HTMLInputElement, keys: string[]) {
  a.focus();
  const made = keys.map((key) => new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  await wait();
  window.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  b.focus();
  return made.map((e) => b.dispatchEvent(e));
}

describe('keys held up behind a click', () => {
  it.each([
    ['letters are added where the caret was', 'ab', ['c', 'd'], 'abcd'],
    ['Backspace takes one back', 'abc', ['Backspace'], 'ab'],
    ['the field limit holds', 'abcde', ['f', 'g'], 'abcdef'],
    ['a modifier alone changes nothing', 'ab', ['Shift'], 'ab'],
  ])('%s', async (_n, before, keys, after) => {
    const { a, b, typedInto } = fields();
    a.value = before;
    a.setSelectionRange(before.length, before.length);
    const passed = await lateKeys(a, b, keys);
    expect(passed.every((p) => p === false)).toBe(true);
    expect(a.value).toBe(after);
    expect(b.value).toBe('');
    expect(typedInto.every((id) => id === 'a')).toBe(true);
  });

  it('a key made after the press stays with the field focused now', async () => {
    const { a, b } = fields();
    a.focus();
    window.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    b.focus();
    await wait();
    const e = new KeyboardEvent('keydown', { key: 'x', bubbles: true, cancelable: true });
    expect(b.dispatchEvent(e)).toBe(true);
    expect(a.value).toBe('');
  });
});

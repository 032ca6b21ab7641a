// What the tests of a field that saves what is typed share: an element to draw into, saves
// that the test answers, and typing as a user's input event brings it.
import { render } from 'preact';
import { act } from 'preact/test-utils';

/** A new element in the document to draw into. */
export function newHost(): HTMLDivElement {
  const host = document.createElement('div');
  document.body.appendChild(host);
  return host;
}

/** What was drawn into host taken away, and host out of the document. */
export function dropHost(host: HTMLDivElement): void {
  render(null, host);
  host.remove();
}

/** Saves whose answers the test gives: what each was asked to save, in order, and its answer. */
export function heldSaves<T>() {
  const saves: T[] = [];
  const answers: Array<() => void> = [];
  const save = (value: T): Promise<void> => {
    saves.push(value);
    return new Promise<void>((ok) => answers.push(ok));
  };
  return { saves, answers, save };
}

/** Text typed into an input: its value set and its input event sent. */
export const typeInto = (input: HTMLInputElement, text: string) =>
  act(() => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });

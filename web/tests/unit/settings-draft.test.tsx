import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SAVE_PAUSE_MS, useDraft } from '../../src/views/settings/draft';
import { dropHost, heldSaves, newHost, typeInto } from './draft-field';

// A field that saves what is typed: saves are recorded with their scope and answered by the test.
let host: HTMLDivElement;
let saves: Array<[string, string]>;
let answers: Array<() => void>;
let save: (value: [string, string]) => Promise<void>;

function Field({ stored, scope, keepAs }: { stored: string; scope: string; keepAs?: string }) {
  const d = useDraft(stored, (text) => save([scope, text]), scope, SAVE_PAUSE_MS, keepAs);
  return <input value={d.value} onInput={d.onInput} onKeyDown={d.onKeyDown} onBlur={d.onBlur} />;
}

const input = () => host.querySelector('input')!;
const draw = (stored: string, scope = 'groq') => act(() => render(<Field stored={stored} scope={scope} />, host));
const type = (text: string) => typeInto(input(), text);
const wait = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

beforeEach(() => {
  vi.useFakeTimers();
  ({ saves, answers, save } = heldSaves<[string, string]>());
  host = newHost();
});

afterEach(() => {
  dropHost(host);
  vi.useRealTimers();
});

describe('a field that saves what is typed', () => {
  const ends: Array<[string, () => unknown]> = [
    ['the typing pauses', () => wait(SAVE_PAUSE_MS)],
    ['Enter', () => act(() => void input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })))],
    ['the field is left', () => act(() => void input().dispatchEvent(new FocusEvent('blur')))],
  ];
  it.each(ends)('saves the last text once when %s', async (_n, end) => {
    draw('');
    for (const t of ['g', 'gs', 'gsk']) {
      type(t);
      wait(SAVE_PAUSE_MS - 1);
    }
    expect(saves).toEqual([]);
    await end();
    expect(saves).toEqual([['groq', 'gsk']]);
    wait(SAVE_PAUSE_MS);
    expect(saves).toHaveLength(1);
  });

  it('never writes an older text back into a field typed on since', async () => {
    draw('');
    type('gs');
    wait(SAVE_PAUSE_MS);
    type('gsk_');
    // The first save answers (the store, and its event, now hold "gs") while "gsk_" waits.
    await act(async () => answers.shift()!());
    draw('gs');
    expect(input().value).toBe('gsk_');
    wait(SAVE_PAUSE_MS);
    expect(saves).toEqual([['groq', 'gs'], ['groq', 'gsk_']]);
    await act(async () => answers.shift()!());
    draw('gsk_');
    expect(input().value).toBe('gsk_');
    // With nothing of its own in hand the field shows a stored value that changed elsewhere.
    draw('from another window');
    expect(input().value).toBe('from another window');
  });

  it("gives a provider's typing to that provider when another is chosen", () => {
    draw('', 'groq');
    type('gsk');
    draw('AIza-stored', 'gemini');
    expect(saves).toEqual([['groq', 'gsk']]);
    expect(input().value).toBe('AIza-stored');
  });

  // The page loaded again after its web process ended: nothing of the old page runs any more.
  const reloadPage = (stored: string) => {
    vi.clearAllTimers();
    dropHost(host);
    host = newHost();
    act(() => render(<Field stored={stored} scope="tone" keepAs="tone" />, host));
  };

  it('a text typed and not saved yet comes back after a reload of the page, and is saved then', async () => {
    window.sessionStorage.clear();
    act(() => render(<Field stored="" scope="tone" keepAs="tone" />, host));
    type('Be brief');
    saves.length = 0; // the unmount of the old page would save; a dead page does not
    reloadPage('');
    saves.length = 0;
    expect(input().value).toBe('Be brief');
    wait(SAVE_PAUSE_MS);
    expect(saves).toEqual([['tone', 'Be brief']]);
    await act(async () => answers.shift()!());
    // Saved: a later reload shows the stored value.
    reloadPage('Be brief');
    expect(input().value).toBe('Be brief');
    wait(SAVE_PAUSE_MS);
    expect(saves).toEqual([['tone', 'Be brief']]);
  });

  it('a field that is not kept (a key) comes back with the stored value only', () => {
    window.sessionStorage.clear();
    draw('', 'groq');
    type('gsk-secret');
    vi.clearAllTimers();
    draw('', 'groq');
    expect(Object.keys(window.sessionStorage)).toEqual([]);
  });
});

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useDraft } from '../../src/views/settings/draft';
import type { FakeCore } from '../fake-core/fake-core';
import { dropHost, heldSaves, newHost, typeInto } from './draft-field';
import { installFakeCore, settle } from './setup-fake-core';

// A field of the page whose saves the test answers; the core asks for the page's unsaved edits.
let host: HTMLDivElement;
let core: FakeCore;
let saves: string[];
let answers: Array<() => void>;
let save: (value: string) => Promise<void>;

function Field() {
  const d = useDraft('', (text) => save(text));
  return <input value={d.value} onInput={d.onInput} />;
}

const type = (text: string) => typeInto(host.querySelector('input')!, text);
const notes = () => core.callsOf('note_unsaved_edits').map((c) => c.args);

beforeEach(() => {
  core = installFakeCore();
  ({ saves, answers, save } = heldSaves<string>());
  host = newHost();
});

afterEach(() => dropHost(host));

describe('edits the core asks for', () => {
  it('saves a text typed moments ago at once when asked, and answers once it is saved', async () => {
    await act(() => void render(<Field />, host));
    await type('gsk_REPLACED_3');
    await settle(core);
    // The core knows the page holds an edit from its first key, before any save.
    expect(notes()).toEqual([{ unsaved: true }]);
    expect(saves).toEqual([]);

    core.emit('qarn://save-edits', { round: 4 });
    await settle(core);
    // Saved whole without waiting for the pause; the answer waits for the save itself.
    expect(saves).toEqual(['gsk_REPLACED_3']);
    expect(core.callsOf('unsaved_edits_saved')).toEqual([]);
    await act(async () => answers.shift()!());
    await settle(core);
    expect(core.callsOf('unsaved_edits_saved').map((c) => c.args)).toEqual([{ round: 4 }]);
    expect(notes()).toEqual([{ unsaved: true }, { unsaved: false }]);

    // Asked again with nothing held: answered at once, nothing saved again.
    core.emit('qarn://save-edits', { round: 5 });
    await settle(core);
    expect(saves).toHaveLength(1);
    expect(core.callsOf('unsaved_edits_saved').map((c) => c.args)).toEqual([{ round: 4 }, { round: 5 }]);
  });
});

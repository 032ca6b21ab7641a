// Installs the test fake core into the happy-dom window, as a browser test injects it.
import { act } from 'preact/test-utils';
import '../fake-core/fake-core.js';
import type { FakeCore, FakeCoreOptions } from '../fake-core/fake-core';

/**
 * Each install is a new start of the program, whose pages begin with empty session storage;
 * reload: the page loaded again within the same start (its web process ended), which keeps it.
 */
export function installFakeCore(options: FakeCoreOptions = {}, reload = false): FakeCore {
  if (!reload) window.sessionStorage.clear();
  return globalThis.QarnFakeCore.install(window, options);
}

/** Resolves once the fake core owes the page no answer or event (held answers excepted) for a few ticks. */
async function whenIdle(core: FakeCore, tick: () => Promise<void> = () => new Promise((ok) => setTimeout(ok, 5))): Promise<void> {
  let quiet = 0;
  for (let i = 0; i < 400 && quiet < 3; i++) {
    await tick();
    quiet = core.pending === 0 ? quiet + 1 : 0;
  }
  await tick();
}

/**
 * Waits until every answer and event the fake core owes the page has arrived, and the page's
 * reactions to them too (rendered inside act, so components are drawn anew); held answers excepted.
 */
export const settle = (core: FakeCore): Promise<void> =>
  whenIdle(core, () =>
    act(async () => {
      await new Promise((ok) => setTimeout(ok, 5));
    }),
  );

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

// Main's page loaded again within the same start (the shared web process ended): what the user
// typed and received comes back; a new start begins empty.
let core: FakeCore;
let host: HTMLDivElement | null = null;

async function mount(reload: boolean) {
  if (host) {
    render(null, host);
    host.remove();
  }
  vi.resetModules();
  core = installFakeCore({ label: 'main' }, reload);
  const app = await import('../../src/store/app-store');
  app.store.targetLang.value = 'French';
  app.store.byokEnabled.value = true;
  app.store.byokProvider.value = 'groq';
  app.store.byokKeys.value = { groq: 'gsk' };
  app.store.byokModels.value = { groq: 'm' };
  app.store.byokFeatures.value = { translation: true, insight: true, suggest: true, lookup: true };
  const { default: GhostView } = await import('../../src/views/main');
  host = document.createElement('div');
  document.body.appendChild(host);
  act(() => render(<GhostView />, host!));
  await settle(core);
}

afterEach(() => {
  if (host) render(null, host);
  host?.remove();
  host = null;
});

const box = () => host!.querySelector('textarea')!;
const shown = () => host!.querySelector('[data-translation]')?.textContent ?? null;
const pause = () => act(() => new Promise((ok) => setTimeout(ok, 400)));

async function type(text: string) {
  await act(async () => {
    box().value = text;
    box().dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const enter = () =>
  act(async () => {
    box().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });

describe('main after its page is loaded again', () => {
  it('the input, the reply and its keywords come back', async () => {
    await mount(false);
    core.scriptAi(
      'translate_text',
      JSON.stringify({ translation: 'Bonjour le monde', keywords: [{ word: 'monde', definition: 'world' }] }),
    );
    await type('Hello world');
    await enter();
    await settle(core);
    expect(shown()).toContain('Bonjour le monde');
    await pause();

    await mount(true);
    expect(box().value).toBe('Hello world');
    expect(shown()).toContain('Bonjour le monde');
    expect(host!.textContent).toContain('monde');
  });

  it('text typed but not yet sent comes back', async () => {
    await mount(false);
    await type('Half a thought');
    await pause();
    await mount(true);
    expect(box().value).toBe('Half a thought');
  });

  it('a new start of the program begins empty', async () => {
    await mount(false);
    await type('Yesterday');
    await pause();
    await mount(false);
    expect(box().value).toBe('');
  });

  it('what cannot be read back, or is too big, is left out and the window starts empty', async () => {
    for (const kept of ['{not json', JSON.stringify({ input: 42, translation: ['x'] }), 'x'.repeat(2_000_000)]) {
      await mount(false);
      window.sessionStorage.setItem('qarn.main-work', kept);
      await mount(true);
      expect(box().value).toBe('');
      expect(shown() ?? '').toBe('');
    }
  });
});

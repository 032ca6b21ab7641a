import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { dragStrip, useCopyFeedback, isDevtoolsKey, useWindowKeys } from '../../src/components/window-helpers';
import { installFakeCore } from './setup-fake-core';

const tick = () => new Promise((r) => setTimeout(r, 5));
let host: HTMLDivElement | null = null;

afterEach(() => {
  if (host) render(null, host);
  host?.remove();
  host = null;
});

function KeyView(props: { onEscape?: () => boolean; onEnter?: () => void }) {
  const { handleKeyDown } = useWindowKeys(props);
  return <input data-keys onKeyDown={handleKeyDown} />;
}

function mount(node: preact.ComponentChild) {
  host = document.createElement('div');
  document.body.appendChild(host);
  act(() => render(node, host!));
  return host;
}

function press(el: Element, key: string, shiftKey = false) {
  const e = new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true });
  el.dispatchEvent(e);
  return e;
}

describe('useWindowKeys', () => {
  it('Escape without onEscape hides the window', async () => {
    const core = installFakeCore();
    const el = mount(<KeyView />).querySelector('[data-keys]')!;
    expect(press(el, 'Escape').defaultPrevented).toBe(true);
    await tick();
    expect(core.callsOf('hide_window')).toHaveLength(1);
  });

  it('an onEscape answering true keeps the window, and the key goes no further', async () => {
    const core = installFakeCore();
    const el = mount(<KeyView onEscape={() => true} />).querySelector('[data-keys]')!;
    expect(press(el, 'Escape').defaultPrevented).toBe(true);
    await tick();
    expect(core.callsOf('hide_window')).toHaveLength(0);
  });

  it('Enter calls onEnter, Shift+Enter is never taken, and the latest options apply', () => {
    const first = vi.fn();
    const second = vi.fn();
    const root = mount(<KeyView onEnter={first} />);
    act(() => render(<KeyView onEnter={second} />, root));
    const el = root.querySelector('[data-keys]')!;
    expect(press(el, 'Enter', true).defaultPrevented).toBe(false);
    expect(press(el, 'Enter').defaultPrevented).toBe(true);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});

describe('dragStrip', () => {
  it('keeps its handle through the renders of the view: Preact never remounts it', () => {
    function View({ n }: { n: number }) {
      const { DragHandle } = dragStrip(24);
      return (
        <div data-n={n}>
          <DragHandle />
        </div>
      );
    }
    const root = mount(<View n={1} />);
    const first = root.querySelector('[data-drag-handle]');
    act(() => render(<View n={2} />, root));
    expect(root.querySelector('[data-n="2"]')).not.toBeNull();
    expect(root.querySelector('[data-drag-handle]')).toBe(first);
    expect((first as HTMLElement).style.height).toBe('24px');
    expect(dragStrip(12).DragHandle).not.toBe(dragStrip(24).DragHandle);
  });
});

describe('useBlockDevtoolsKeys', () => {
  const k = (key: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey', boolean>> = {}) => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    ...mods,
  });
  const cases: Array<[string, ReturnType<typeof k>, boolean]> = [
    ['F12', k('F12'), true],
    ['Ctrl+Shift+I', k('I', { ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+Shift+J', k('J', { ctrlKey: true, shiftKey: true }), true],
    ['Ctrl+Shift+C', k('C', { ctrlKey: true, shiftKey: true }), true],
    ['Cmd+Alt+I', k('i', { metaKey: true, altKey: true }), true],
    ['Ctrl+U (page source)', k('u', { ctrlKey: true }), true],
    ['Ctrl+C stays', k('c', { ctrlKey: true }), false],
    ['Shift+I stays', k('I', { shiftKey: true }), false],
    ['plain u stays', k('u'), false],
  ];
  it.each(cases)('%s', (_n, e, blocked) => expect(isDevtoolsKey(e)).toBe(blocked));
});

describe('useCopyFeedback', () => {
  it('marks the copied id and clears it after the feedback time, restarting on a new copy', () => {
    vi.useFakeTimers();
    const writes: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (t: string) => void writes.push(t) }, configurable: true });
    let api!: ReturnType<typeof useCopyFeedback>;
    function View() {
      api = useCopyFeedback(1000);
      return <span data-copied>{api.copiedId ?? ''}</span>;
    }
    const root = mount(<View />);
    act(() => api.copy('hello', 'a'));
    expect(root.textContent).toBe('a');
    act(() => {
      vi.advanceTimersByTime(800);
    });
    act(() => api.copy('world', 'b'));
    act(() => {
      vi.advanceTimersByTime(800);
    });
    expect(root.textContent).toBe('b');
    act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(root.textContent).toBe('');
    expect(writes).toEqual(['hello', 'world']);
    vi.useRealTimers();
  });
});

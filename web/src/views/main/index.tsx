// The translator of the main window: its state and actions live in the model; this puts the
// parts together and handles what belongs to the view as a whole (keys, right clicks, focus).
import type { TargetedMouseEvent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useBlockDevtoolsKeys, useCopyFeedback, dragStrip, useWindowKeys } from '../../components/window-helpers';
import { store } from '../../store/app-store';
import { createViewRefs, useWindowFit } from './fit';
import { Footer, ToneChips } from './Footer';
import { InputBox } from './InputBox';
import { InsightPane } from './InsightPane';
import { LanguageBar } from './LanguageBar';
import { createTranslator } from './model';
import { OutputBox } from './OutputBox';
import { Toolbar } from './Toolbar';
import { installTypedKeyOrder } from '../../lib/typed-keys';

// Before the view listens to keys: a key held up behind a click goes to its own field.
installTypedKeyOrder();

export default function GhostView() {
  useBlockDevtoolsKeys();
  const { DragHandle, preventDrag } = dragStrip(24);
  const feedback = useCopyFeedback();
  const [t] = useState(createTranslator);
  const [refs] = useState(createViewRefs);

  useEffect(
    () =>
      t.start({
        focusForSummon: () => {
          refs.view.current?.focus();
          setTimeout(() => {
            refs.input.current?.focus();
            refs.input.current?.select();
          }, 10);
        },
      }),
    [t, refs],
  );
  useWindowFit(t, refs);

  // Focus: the pane takes it when it opens, and gives it back when it closes.
  const showInsight = t.showInsight.value;
  useEffect(() => {
    if (showInsight) refs.pane.current?.focus();
    else if (!document.activeElement || document.activeElement === document.body) {
      const explain = refs.explain.current;
      (explain && !explain.disabled ? explain : refs.view.current)?.focus();
    }
  }, [showInsight]);

  const { handleKeyDown } = useWindowKeys({ onEnter: t.onEnter, onEscape: t.onEscape });
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Backspace' && t.inputText.value === '') {
      t.clearOutput();
      return;
    }
    handleKeyDown(e);
  };

  // The zone and surface of a right click, and what is selected there, for the menu.
  const onContextMenu = (e: TargetedMouseEvent<HTMLDivElement>) => {
    e.preventDefault();
    const zoneEl = (e.target as Element | null)?.closest?.('[data-zone]');
    const zone = zoneEl?.getAttribute('data-zone') ?? 'result';
    const surface = zoneEl?.getAttribute('data-surface') ?? 'output';
    const input = refs.input.current;
    let selected = '';
    let range: [number, number] | null = null;
    if (zone === 'input' && input && input.selectionEnd > input.selectionStart) {
      range = [input.selectionStart, input.selectionEnd];
      selected = input.value.slice(range[0], range[1]);
    } else selected = window.getSelection()?.toString() ?? '';
    void t.openMenu({ clientX: e.clientX, clientY: e.clientY, zone, surface, selected, range });
  };

  const gpuOff = !store.hardwareAcceleration.value;
  const isPulsing = t.isPulsing.value;
  return (
    <div
      ref={refs.view}
      data-view="main"
      data-gpu={gpuOff ? 'off' : 'on'}
      tabIndex={-1}
      onKeyDown={onKeyDown}
      onContextMenu={onContextMenu}
      class={`relative flex h-full w-full flex-col overflow-hidden rounded-xl border border-slate-700 bg-[#0f172a] p-6 outline-none ${isPulsing ? (gpuOff ? 'outline-2' : 'outline-4') + ' outline-indigo-500/50' : ''}`}
      style={isPulsing ? { outlineStyle: 'solid' } : undefined}
    >
      <DragHandle />
      <Toolbar preventDrag={preventDrag} />
      <LanguageBar t={t} preventDrag={preventDrag} />
      <div class="flex min-h-0 flex-1 gap-4">
        <div class="flex min-w-0 flex-1 flex-col gap-2">
          <InputBox t={t} refs={refs} />
          <OutputBox t={t} refs={refs} feedback={feedback} />
        </div>
        {showInsight && <InsightPane t={t} refs={refs} feedback={feedback} />}
      </div>
      <ToneChips t={t} preventDrag={preventDrag} />
      <Footer t={t} refs={refs} preventDrag={preventDrag} />
    </div>
  );
}

import { useEffect, useMemo } from 'preact/hooks';
import { invoke, listen, type Unlisten } from '../../bridge';
import { MinimizeButton, useBlockDevtoolsKeys, dragStrip } from '../../components/window-helpers';
import { isBusy, lineFor, progressCaption, progressPercentText, titleFor, type UpdaterState } from './logic';
import { createUpdater } from './model';

const ICONS: Record<'spin' | 'download' | 'refresh' | 'alert', string> = {
  spin: 'M21 12a9 9 0 1 1-6.2-8.56',
  download: 'M12 3v12m0 0-4-4m4 4 4-4M4 17v3h16v-3',
  refresh: 'M3 12a9 9 0 0 1 15.5-6.2L21 8M21 3v5h-5M21 12a9 9 0 0 1-15.5 6.2L3 16m0 5v-5h5',
  alert: 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 8v5m0 3v.01',
};

function StateIcon({ state }: { state: UpdaterState }) {
  const [d, color, spin] =
    state === 'checking'
      ? [ICONS.spin, '#818cf8', true]
      : state === 'relaunching'
        ? [ICONS.spin, '#34d399', true]
        : state === 'downloading' || state === 'installing'
          ? [ICONS.download, '#34d399', false]
          : state === 'error'
            ? [ICONS.alert, '#f87171', false]
            : [ICONS.refresh, '#818cf8', false];
  return (
    <svg data-icon={state} width="28" height="28" viewBox="0 0 24 24" fill="none" stroke={color} stroke-width="2.5"
      stroke-linecap="round" stroke-linejoin="round" class={spin ? 'animate-spin' : ''} aria-hidden="true">
      <path d={d} />
    </svg>
  );
}

function tileStyle(state: UpdaterState) {
  if (state === 'error') return { background: 'rgb(244 63 94 / 0.2)', boxShadow: '0 0 20px rgba(239,68,68,0.15)' };
  if (isBusy(state)) return { background: 'rgb(16 185 129 / 0.2)', boxShadow: '0 0 20px rgba(16,185,129,0.15)' };
  return { background: 'rgb(99 102 241 / 0.2)', boxShadow: '0 0 20px rgba(99,102,241,0.15)' };
}

export default function UpdaterView() {
  useBlockDevtoolsKeys();
  const u = useMemo(() => createUpdater(), []);
  const { preventDrag, DragHandle } = dragStrip(32);

  useEffect(() => {
    let alive = true;
    let unlisten: Unlisten | null = null;
    void u.start();
    listen('trigger-update-check', () => void u.check()).then((off) => (alive ? (unlisten = off) : off()));
    // Closing from the keyboard; not while an update is being put in place.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !isBusy(u.state.value)) {
        e.preventDefault();
        invoke('close_window').catch(() => undefined);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      alive = false;
      unlisten?.();
      window.removeEventListener('keydown', onKey);
    };
  }, [u]);

  const state = u.state.value;
  const p = u.progress.value;
  const busy = isBusy(state);
  const close = () => invoke('close_window').catch(() => undefined);

  return (
    <div data-view="updater" data-state={state}
      class="relative flex h-full w-full select-none flex-col overflow-hidden rounded-[12px] border border-slate-700 bg-[#0f172a] text-white">
      <div class="pointer-events-none absolute -right-32 -top-32 h-64 w-64 rounded-full bg-indigo-600/10 blur-3xl" />
      <div class="pointer-events-none absolute -bottom-20 -left-20 h-48 w-48 rounded-full bg-violet-600/[0.08] blur-3xl" />
      <DragHandle />
      <MinimizeButton preventDrag={preventDrag} onClick={() => invoke('minimize_window').catch(() => undefined)} />
      <div class="relative z-10 flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
        <div class="flex h-14 w-14 items-center justify-center rounded-[16px]" style={tileStyle(state)}>
          <StateIcon state={state} />
        </div>
        <div>
          <h1 data-title class="text-[18px] font-black tracking-tight">{titleFor(state)}</h1>
          <p data-line class="mx-auto mt-1 max-w-[260px] text-[12px] text-slate-400">
            {lineFor(state, u.update.value, u.currentVersion.value, u.errorText.value)}
          </p>
        </div>
        {busy && (
          <div class="w-full max-w-[280px]">
            <div class="relative h-3 overflow-hidden rounded-full border border-slate-700 bg-slate-800">
              <div data-progress-fill class="h-full rounded-full transition-[width] duration-300"
                style={{
                  width: `${state === 'downloading' ? p.percent : 100}%`,
                  background: state === 'downloading'
                    ? 'linear-gradient(90deg, #6366f1, #818cf8, #a5b4fc)'
                    : 'linear-gradient(90deg, #10b981, #34d399)',
                }} />
              <div class="animate-updater-shine pointer-events-none absolute inset-y-0 w-1/3 bg-white/20" />
            </div>
            <div class="mt-1.5 flex justify-between font-mono text-[10px]">
              <span data-sizes class="text-slate-400">{progressCaption(state, p)}</span>
              <span data-percent class="font-bold text-indigo-400">{progressPercentText(state, p)}</span>
            </div>
          </div>
        )}
        {state === 'ready' && (
          <button type="button" onClick={() => void u.install()}
            class="w-full max-w-[240px] rounded-lg bg-indigo-600 py-2.5 text-[14px] font-bold hover:bg-indigo-500">
            UPDATE NOW
          </button>
        )}
        {state === 'error' && (
          <button type="button" onClick={() => void u.check()}
            class="rounded-lg bg-indigo-600 px-5 py-1.5 text-[12px] font-bold hover:bg-indigo-500">
            Retry
          </button>
        )}
        {(state === 'upToDate' || state === 'error') && (
          <button type="button" onClick={close}
            class="text-[10px] font-bold uppercase text-slate-500 hover:text-slate-300">
            Close
          </button>
        )}
      </div>
      <div class="relative z-10 border-t border-slate-800/60 py-2 text-center text-[7px] font-bold uppercase tracking-[0.2em] text-slate-600">
        Qarn Auto-Update
      </div>
    </div>
  );
}

// The top row: the logo with the summon shortcut, and the window's icon buttons.
import { invoke } from '../../bridge';
import { MinimizeButton } from '../../lib/window-helpers';
import { store } from '../../store/app-store';
import { shortcutCaps } from './logic';
import { S } from './signs';

const iconBtn = 'absolute top-1 z-[60] p-1 text-slate-500 hover:text-white';
const run = (cmd: string) => () => invoke(cmd).catch(() => undefined);

export function Toolbar({ preventDrag }: { preventDrag: (e: Event) => void }) {
  return (
    <div class="mb-2 flex items-center justify-between">
      <div class="flex items-center gap-2 opacity-40 hover:opacity-70">
        <img src="/Qarn-1.png" alt="qarn-logo" width={64} />
        <div class="flex items-center gap-0.5" data-shortcut>
          {shortcutCaps(store.summonShortcut.value).map((k, i) => (
            <span key={i} class="flex items-center gap-0.5">
              {i > 0 && <span class="text-[9px] text-slate-500">+</span>}
              <kbd class="rounded border border-slate-700 px-1 font-mono text-[9px] uppercase text-slate-400">{k}</kbd>
            </span>
          ))}
        </div>
      </div>
      <MinimizeButton preventDrag={preventDrag} className={`${iconBtn} right-0`} />
      <button type="button" title="Settings" class={`${iconBtn} right-[24px]`} onMouseDown={preventDrag} onClick={run('open_settings')}>
        <S n="gear" />
      </button>
      <button type="button" title="History" class={`${iconBtn} right-[56px]`} onMouseDown={preventDrag} onClick={run('open_history')}>
        <S n="history" />
      </button>
      <button type="button" title="Screen Snipe (Ctrl + Alt + S)" class={`${iconBtn} right-[92px]`} onMouseDown={preventDrag} onClick={run('start_snipe')}>
        <S n="snipe" />
      </button>
      <button type="button" title="Capture Screen (Ctrl + Alt + T)" class={`${iconBtn} right-[128px]`} onMouseDown={preventDrag} onClick={run('start_screen_capture_choice')}>
        <S n="screen" />
      </button>
    </div>
  );
}

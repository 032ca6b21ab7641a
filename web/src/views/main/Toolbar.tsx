// The top row: the logo with the summon shortcut, and the window's icon buttons.
import { invoke } from '../../bridge';
import { MinimizeButton } from '../../components/window-helpers';
import { store } from '../../store/app-store';
import { shortcutCaps } from './logic';
import { S } from './signs';

const iconBtn = 'absolute top-1 z-[60] p-1 text-slate-500 hover:text-white';
const run = (cmd: string) => () => invoke(cmd).catch(() => undefined);

/**
 * The product logo (art/qarn-logo.svg, which Qarn-1.png is rendered from) drawn in place: the
 * 1835 x 807 picture was decoded for a 64 pixel wide logo in the first frames of every start, and
 * the frame that held it came 100-180 ms later on a busy machine.
 */
function Logo() {
  return (
    <svg role="img" aria-label="qarn-logo" viewBox="0 0 1835 807" width={64} height={28}>
      <defs>
        <linearGradient id="qarn-logo-bg" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#6366f1" />
          <stop offset="1" stop-color="#7c3aed" />
        </linearGradient>
      </defs>
      <g transform="translate(40 96) scale(1.2)">
        <rect x="16" y="16" width="480" height="480" rx="112" fill="url(#qarn-logo-bg)" />
        <circle cx="226" cy="236" r="104" fill="none" stroke="#fff" stroke-width="52" />
        <path d="M330 236V420" stroke="#fff" stroke-width="52" stroke-linecap="round" />
        <path d="M388 92l14 34 34 14-34 14-14 34-14-34-34-14 34-14z" fill="#fcd34d" />
      </g>
      <g transform="translate(-48 0)" fill="none" stroke="#e0e7ff" stroke-width="64" stroke-linecap="round" stroke-linejoin="round">
        <circle cx="832" cy="420" r="118" />
        <path d="M950 302V680" />
        <circle cx="1158" cy="420" r="118" />
        <path d="M1276 302V538" />
        <path d="M1380 538V302M1380 420a118 118 0 0 1 150-110" />
        <path d="M1600 538V302M1600 420a115 115 0 0 1 230 0V538" />
      </g>
    </svg>
  );
}

export function Toolbar({ preventDrag }: { preventDrag: (e: Event) => void }) {
  return (
    <div class="mb-2 flex items-center justify-between">
      <div class="flex items-center gap-2 opacity-40 hover:opacity-70">
        <Logo />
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

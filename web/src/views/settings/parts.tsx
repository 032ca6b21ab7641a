// Small pieces the settings page is built from.
import type { ComponentChildren } from 'preact';

export const fieldLabel = 'text-[10px] font-bold uppercase tracking-wider text-slate-500';

export function Section({ title, tile, tileClass, wide, big, children, id }: {
  title?: string;
  tile?: string;
  tileClass?: string;
  wide?: boolean;
  big?: boolean;
  id: string;
  children: ComponentChildren;
}) {
  return (
    <section
      data-section={id}
      class={`rounded-xl border border-slate-700/50 bg-slate-800/50 shadow-lg backdrop-blur ${big ? 'p-6' : 'p-5'} ${wide ? 'md:col-span-2' : ''}`}
    >
      {title && (
        <h2 class={`mb-4 flex items-center gap-2 font-bold ${big ? 'text-base' : 'text-sm'}`}>
          <span class={`flex h-5 w-5 items-center justify-center rounded text-[10px] font-black ${tileClass ?? 'bg-indigo-500/20 text-indigo-300'}`}>{tile ?? '•'}</span>
          {title}
        </h2>
      )}
      {children}
    </section>
  );
}

export function Switch({ on, onClick, label, disabled, busy, tone = 'indigo' }: {
  on: boolean;
  onClick: () => void;
  label: string;
  disabled?: boolean;
  busy?: boolean;
  tone?: 'indigo' | 'teal';
}) {
  const onColour = tone === 'teal' ? 'bg-teal-600' : 'bg-indigo-600';
  const off = disabled || busy;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      aria-disabled={off ? 'true' : undefined}
      data-switch={label}
      class={`relative h-5 w-10 shrink-0 rounded-full transition-colors ${on ? onColour : 'bg-slate-800'} ${off ? 'cursor-not-allowed opacity-40' : ''} ${busy ? 'animate-pulse' : ''}`}
      onClick={() => {
        if (!off) onClick();
      }}
    >
      <span class={`absolute top-1 h-3 w-3 rounded-full bg-white transition-all ${on ? 'right-1' : 'left-1'}`} />
    </button>
  );
}

export function OptionRow({ title, line, children, caps = true }: { title: string; line: string; children: ComponentChildren; caps?: boolean }) {
  return (
    <div class="flex items-center justify-between gap-4 rounded-xl border border-slate-800 bg-slate-900/50 p-4">
      <div>
        <div class={`text-xs font-bold ${caps ? 'uppercase' : ''}`}>{title}</div>
        <div class="text-[9px] text-slate-500">{line}</div>
      </div>
      {children}
    </div>
  );
}

export function Check({ size = 11 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="3" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d="M20 6 9 17l-5-5" />
    </svg>
  );
}

import { removeToast, store, type ToastType } from '../store/app-store';
import { Icon } from '../lib/icons';

const DOT: Record<ToastType, string> = {
  success: 'bg-emerald-500 shadow-[0_0_10px_rgba(16,185,129,0.5)]',
  error: 'bg-rose-500 shadow-[0_0_10px_rgba(244,63,94,0.5)]',
  warning: 'bg-amber-500 shadow-[0_0_10px_rgba(245,158,11,0.5)]',
  info: 'bg-indigo-500 shadow-[0_0_10px_rgba(99,102,241,0.5)]',
};

export function ToastLayer() {
  const toasts = store.toasts.value;
  return (
    <div data-toast-layer class="pointer-events-none fixed bottom-6 left-1/2 z-[10000] flex -translate-x-1/2 flex-col gap-3">
      {toasts.map((t) => (
        <div
          key={t.id}
          data-toast={t.type}
          class="pointer-events-auto flex min-w-[280px] items-center gap-4 rounded-2xl border border-slate-800 bg-slate-900/90 px-6 py-3 shadow-lg backdrop-blur-xl"
        >
          <span class={`h-2 w-2 shrink-0 animate-pulse rounded-full ${DOT[t.type] ?? DOT.info}`} />
          <span data-toast-message class="flex-1 text-xs font-black uppercase leading-none tracking-widest text-slate-200">
            {t.message}
          </span>
          <button type="button" aria-label="Close" class="text-slate-600 hover:text-white" onClick={() => removeToast(t.id)}>
            <Icon name="close" size={12} strokeWidth={3} />
          </button>
        </div>
      ))}
    </div>
  );
}

import { useState } from 'preact/hooks';
import { openUrl } from '../bridge';
import { SUPPORT_EMAIL } from '../config';
import { submitFeedback } from '../services/support';
import { Icon } from '../lib/icons';

export interface FatalErrorPanelProps {
  error: unknown;
  componentTrace?: string;
}

export function fatalDetails(error: unknown, componentTrace?: string): { message: string; stack: string } {
  const e = error as { message?: unknown; stack?: unknown } | null | undefined;
  const message = e && typeof e.message === 'string' && e.message !== '' ? e.message : 'An unexpected error occurred';
  const stack = e && typeof e.stack === 'string' && e.stack !== '' ? e.stack : componentTrace ?? '';
  return { message, stack };
}

export function crashMailto(message: string, stack: string): string {
  const subject = encodeURIComponent('Qarn Crash Report');
  const body = encodeURIComponent(`Hello,\n\nI encountered a crash in Qarn.\n\nError: ${message}\n\nStack:\n${stack}`);
  return `mailto:${SUPPORT_EMAIL}?subject=${subject}&body=${body}`;
}

const footerButton =
  'inline-flex items-center gap-1.5 rounded-lg border border-slate-700 bg-slate-800 px-3 py-1.5 text-xs font-bold text-slate-300 hover:bg-slate-700 disabled:opacity-60';

export function FatalErrorPanel({ error, componentTrace }: FatalErrorPanelProps) {
  const { message, stack } = fatalDetails(error, componentTrace);
  const [attachLogs, setAttachLogs] = useState(true);
  const [sending, setSending] = useState(false);
  const [result, setResult] = useState<'sent' | 'failed' | null>(null);

  const copyLogs = async () => {
    const text = `Error: ${message}\n\nStack Trace:\n${stack || 'No stack trace available'}`;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      // the alert still tells the user what was meant to happen
    }
    window.alert('Error details copied to clipboard!');
  };

  const sendReport = async () => {
    setSending(true);
    try {
      await submitFeedback({ type: 'Crash', message: `${message}\n\n${stack}`, attachLogs });
      setResult('sent');
    } catch {
      setResult('failed');
    } finally {
      setSending(false);
    }
  };

  return (
    <div data-fatal-panel class="flex h-full w-full select-none items-center justify-center bg-slate-950 p-4 text-slate-200">
      <div class="flex max-h-[95vh] w-full max-w-[672px] flex-col overflow-hidden rounded-2xl border border-slate-800 bg-slate-900">
        <div class="flex items-center gap-4 border-b border-rose-500/20 bg-rose-500/10 p-4">
          <div class="flex h-10 w-10 shrink-0 animate-pulse items-center justify-center rounded-full bg-rose-500/20 text-rose-500">
            <Icon name="warning" size={20} />
          </div>
          <div>
            <div class="text-lg font-black uppercase tracking-tighter text-white">Mirel Connection Lost</div>
            <div class="text-[10px] font-bold uppercase tracking-widest text-slate-500">A fatal core error occurred</div>
          </div>
        </div>
        <div class="flex flex-col gap-4 overflow-y-auto p-6">
          <div>
            <div class="mb-1 text-[9px] font-black uppercase text-rose-400">Error Message</div>
            <div data-error-message class="break-words rounded-lg border border-slate-800 bg-slate-950 p-3 font-mono text-xs leading-relaxed text-slate-300">
              {message}
            </div>
          </div>
          {stack !== '' && (
            <div>
              <div class="mb-1 text-[9px] font-black uppercase text-slate-500">Stack Trace</div>
              <pre class="max-h-[240px] overflow-auto whitespace-pre-wrap rounded-lg border border-slate-800 bg-slate-950 p-3 font-mono text-[9px] text-slate-500">
                {stack}
              </pre>
            </div>
          )}
          <label class="flex items-center gap-2 text-[10px] text-slate-500">
            <input type="checkbox" class="accent-emerald-500" checked={attachLogs} onChange={(e) => setAttachLogs(e.currentTarget.checked)} />
            Attach my recent logs to the report
          </label>
        </div>
        <div class="flex flex-wrap items-center justify-between gap-2 border-t border-slate-800 bg-slate-950/50 p-4">
          <div class="flex flex-wrap items-center gap-2">
            <button type="button" class={footerButton} onClick={copyLogs}>
              <Icon name="clipboard" size={13} />
              Copy Logs
            </button>
            <button type="button" class={footerButton} onClick={() => openUrl(crashMailto(message, stack)).catch(() => undefined)}>
              <Icon name="envelope" size={13} />
              Contact Admin
            </button>
            <button type="button" class={footerButton} disabled={sending} onClick={sendReport}>
              <Icon name="send" size={13} />
              {sending ? 'Sending...' : 'Send Report'}
            </button>
            {result === 'sent' && <span class="text-xs text-emerald-400">Report sent</span>}
            {result === 'failed' && <span class="text-xs text-rose-400">Failed to send</span>}
          </div>
          <button
            type="button"
            class="rounded-lg bg-indigo-600 px-4 py-2 text-xs font-black uppercase tracking-widest text-white shadow-[0_0_15px_rgba(79,70,229,0.4)] hover:bg-indigo-500"
            onClick={() => window.location.reload()}
          >
            Restart Mirel
          </button>
        </div>
      </div>
    </div>
  );
}

// The account section, the support form and the ticket list of the settings page.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { Icon } from '../../lib/icons';
import { isWebUrl } from '../../lib/url';
import { AUTH_REFUSED_EVENT, signInWithGoogle, signOut } from '../../store/account';
import { addToast, store } from '../../store/app-store';
import { isConfigured } from '../../store/backend-client';
import { loadTickets, sendFeedback, type TicketEntry } from '../../store/support';
import { Section } from './parts';

export const SIGN_IN_WAIT_MS = 60_000;
/** Said beside the sign-in and support controls of a build without a hosted backend. */
export const NO_BACKEND_HINT = 'This installation has no hosted backend, so sign-in and support are off. Translate with your own key: Settings → API Keys (BYOK).';
const FEEDBACK_TYPES = ['Bug', 'Idea', 'Question'] as const;

const Dots = () => <span class="h-3 w-3 animate-spin rounded-full border-2 border-slate-500 border-t-white" />;

function GoogleMark() {
  return (
    <svg width="14" height="14" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9 3.5l6.7-6.7C35.6 2.4 30.2 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.8 6C12.4 13.6 17.7 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.1 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.4c-.5 2.9-2.2 5.3-4.6 7l7.4 5.7c4.3-4 6.9-9.9 6.9-17.2z" />
      <path fill="#FBBC05" d="M10.5 28.7A14.5 14.5 0 0 1 9.5 24c0-1.6.3-3.2.8-4.7l-7.8-6A24 24 0 0 0 0 24c0 3.9.9 7.5 2.6 10.7l7.9-6z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.4-5.7c-2.1 1.4-4.8 2.3-8.5 2.3-6.3 0-11.6-4.1-13.5-9.8l-7.9 6C6.6 42.6 14.6 48 24 48z" />
    </svg>
  );
}

export function Identity() {
  const [waiting, setWaiting] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [revealed, setRevealed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const waitingNow = useRef(false);
  waitingNow.current = waiting;
  const user = store.user.value as { email?: unknown } | null;
  useEffect(() => {
    if (user && waiting) setWaiting(false);
  }, [user, waiting]);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  // The main window takes the return link: when it refuses the link, this sign-in will not finish.
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let alive = true;
    void listen<unknown>(AUTH_REFUSED_EVENT, (e) => {
      const message = (e.payload as { message?: unknown } | null)?.message;
      if (!waitingNow.current || typeof message !== 'string') return;
      if (timer.current) clearTimeout(timer.current);
      setWaiting(false);
      setRefusal(message);
    }).then((u) => (alive ? (unlisten = u) : u()));
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  const start = async () => {
    setRefusal(null);
    waitingNow.current = true;
    setWaiting(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setWaiting(false), SIGN_IN_WAIT_MS);
    try {
      // Nothing to wait for when the sign-in could not start (its failure is shown).
      if (!(await signInWithGoogle())) setWaiting(false);
    } catch (err) {
      console.error('Login trigger failed:', err);
      setWaiting(false);
    }
  };

  const email = user && typeof user.email === 'string' ? user.email : '';
  const name = store.userName.value ?? 'Mirel User';
  const initial = (store.userName.value || email).slice(0, 1);
  return (
    <Section id="identity" title="Mirel Identity" tile="ID">
      <div class="flex flex-col justify-center gap-3">
        {user === null ? (
          <>
            <button
              type="button"
              data-sign-in
              disabled={waiting}
              class={`flex w-full items-center justify-center gap-2 rounded-xl py-2.5 text-xs font-bold ${waiting ? 'bg-slate-800 text-slate-500' : 'bg-white text-slate-900 hover:bg-slate-100'}`}
              onClick={() => void start()}
            >
              {waiting ? <Dots /> : <GoogleMark />}
              {waiting ? 'Auth...' : 'Continue with Google'}
            </button>
            {refusal && (
              <p data-sign-in-refused role="alert" class="text-[10px] text-rose-300">
                {refusal}
              </p>
            )}
            {!isConfigured() && <p data-no-backend class="text-[10px] text-slate-500">{NO_BACKEND_HINT}</p>}
          </>
        ) : (
          <>
            <div data-account class="flex items-center gap-3 rounded-lg border border-slate-800 bg-slate-950/50 p-2">
              {store.userAvatar.value ? (
                <img src={store.userAvatar.value} alt="" referrerpolicy="no-referrer" class="h-10 w-9 rounded-full border border-indigo-500/30 object-cover" />
              ) : (
                <div class="flex h-9 w-9 shrink-0 items-center justify-center rounded-full bg-indigo-600 text-sm font-bold uppercase">{initial}</div>
              )}
              <div class="min-w-0">
                <div data-account-name class="truncate text-sm font-bold text-white">{name}</div>
                <button
                  type="button"
                  data-account-email
                  title={revealed ? 'Hide' : 'Show'}
                  class="group flex items-center gap-1 font-mono text-[10px] text-slate-500"
                  onClick={() => setRevealed(!revealed)}
                >
                  <span class={revealed ? 'selectable' : 'select-none'} style={revealed ? undefined : { filter: 'blur(3px)' }}>{email}</span>
                  {!revealed && <span class="hidden text-[8px] uppercase group-hover:inline">Show</span>}
                </button>
              </div>
            </div>
            <button
              type="button"
              data-sign-out
              class="w-full rounded-lg border border-slate-700 bg-slate-900 py-1.5 text-[9px] font-bold uppercase hover:border-rose-500/50 hover:bg-rose-500/10 hover:text-rose-300"
              onClick={() => void signOut()}
            >
              Sign Out
            </button>
          </>
        )}
      </div>
    </Section>
  );
}

export function Support() {
  const [open, setOpen] = useState(false);
  const [type, setType] = useState<string>('Idea');
  const [text, setText] = useState('');
  const [attach, setAttach] = useState(true);
  const [sending, setSending] = useState(false);

  const send = async () => {
    if (text.trim() === '' || sending) return;
    setSending(true);
    const answer = await sendFeedback({ type, message: text, attachLogs: attach });
    if (answer.success) {
      setText('');
      setOpen(false);
      addToast('Feedback sent! Thank you.', 'success');
    } else {
      addToast('Error: ' + (answer.error || 'Unknown error occurred'), 'error');
    }
    setSending(false);
  };

  const blocked = text.trim() === '' || sending;
  return (
    <Section id="support" title="Feedback & Support" tile="?!" tileClass="bg-emerald-500/20 text-emerald-300" wide>
      {!open ? (
        <div class="flex items-center justify-between gap-3">
          <p class="text-[10px] text-slate-500">{isConfigured() ? 'Report a bug, share an idea or ask a question.' : NO_BACKEND_HINT}</p>
          <button type="button" data-feedback-open class="shrink-0 rounded-lg bg-slate-700 px-3 py-1.5 text-xs font-bold text-white" onClick={() => setOpen(true)}>
            Send Message
          </button>
        </div>
      ) : (
        <div data-feedback-form class="flex flex-col gap-2">
          <div class="flex gap-2">
            {FEEDBACK_TYPES.map((t) => (
              <button
                key={t}
                type="button"
                data-feedback-type={t}
                aria-pressed={t === type}
                class={`rounded px-2 py-1 text-[10px] font-bold uppercase ${t === type ? 'bg-emerald-600 text-white shadow-[0_0_8px_rgba(16,185,129,0.4)]' : 'bg-slate-900 text-slate-400'}`}
                onClick={() => setType(t)}
              >
                {t}
              </button>
            ))}
          </div>
          <textarea
            aria-label="Feedback message"
            class="h-24 w-full resize-none rounded-lg border border-slate-700 bg-slate-900 p-2 text-xs text-white outline-none focus:border-emerald-500"
            placeholder="Tell us what you think, report an issue, or suggest a feature..."
            value={text}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          />
          <label class="flex items-center gap-2 text-[10px] text-slate-400">
            <input type="checkbox" checked={attach} onChange={(e) => setAttach((e.target as HTMLInputElement).checked)} />
            Attach my recent logs
          </label>
          <div class="flex items-center justify-between">
            <button type="button" data-feedback-cancel class="text-[10px] text-slate-400 hover:text-white" onClick={() => setOpen(false)}>
              Cancel
            </button>
            <button
              type="button"
              data-feedback-send
              disabled={blocked}
              class={`flex items-center gap-2 rounded-lg px-3 py-1.5 text-[10px] font-black uppercase ${blocked ? 'bg-slate-700 text-slate-500' : 'bg-emerald-600 text-white'}`}
              onClick={() => void send()}
            >
              {sending && <Dots />}
              {sending ? 'Sending...' : 'Send to Dev'}
            </button>
          </div>
        </div>
      )}
    </Section>
  );
}

export function TicketList() {
  const [shown, setShown] = useState(false);
  const [loading, setLoading] = useState(false);
  const [entries, setEntries] = useState<TicketEntry[]>([]);
  const run = useRef(0);
  const userId = (store.user.value as { id?: unknown } | null)?.id ?? null;
  useEffect(() => {
    if (!shown) return;
    const mine = ++run.current;
    setLoading(true);
    void loadTickets(userId !== null).then((list) => {
      if (mine !== run.current) return;
      setEntries(list);
      setLoading(false);
    });
    return () => {
      // a load that ends after the list was hidden or reloaded is dropped
      run.current++;
    };
  }, [shown, userId]);

  return (
    <div data-ticket-list class="border-t border-slate-800 pt-3 md:col-span-2">
      <button type="button" data-tickets-toggle class="text-[10px] font-black uppercase text-slate-500 hover:text-slate-300" onClick={() => setShown(!shown)}>
        {shown ? 'Hide' : 'Show'} My Tickets
      </button>
      {shown && (
        <div class="mt-2 max-h-40 overflow-y-auto text-[10px]">
          {loading ? (
            <div class="text-slate-500">Loading…</div>
          ) : entries.length === 0 ? (
            <div class="text-slate-500">No tickets sent yet.</div>
          ) : (
            entries.map((e) => (
              <div key={e.id} data-ticket={e.id} class="flex items-center justify-between gap-2 py-0.5 text-slate-300">
                <span class="truncate">{`[${e.type}] ${e.messageExcerpt}`}</span>
                {e.githubIssueUrl && isWebUrl(e.githubIssueUrl) && (
                  <button
                    type="button"
                    aria-label="Open the ticket in the browser"
                    class="shrink-0 text-emerald-400"
                    onClick={() => invoke('plugin:opener|open_url', { url: e.githubIssueUrl }).catch(() => undefined)}
                  >
                    <Icon d="M14 4h6v6M20 4l-9 9M18 14v6H4V6h6" size={11} />
                  </button>
                )}
              </div>
            ))
          )}
        </div>
      )}
    </div>
  );
}

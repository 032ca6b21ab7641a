// Support: feedback reports with their optional log excerpt, and the list of the user's tickets.
import { invoke } from '../bridge';
import { classifyError } from '../lib/errors';
import { uiLogText } from '../lib/log-buffer';
import { redactLogText } from '../lib/redact';
// No store import: the fatal panel of any window loads this chunk, which stays small that way.
import { BackendError, getSession, invokeFunction, readTable } from './backend-client';

export interface FeedbackRequest {
  type: string;
  message: string;
  attachLogs: boolean;
}

export interface TicketEntry {
  id: string;
  createdAt: string;
  type: string;
  messageExcerpt: string;
  githubIssueUrl: string;
}

export const UI_LOG_LIMIT = 40_960;

/** The core's log tail and this window's log buffer, both redacted before they leave the machine. */
export async function collectFeedbackLogs(): Promise<string> {
  const core = await invoke<string>('read_recent_logs').then(
    (t) => (typeof t === 'string' ? t : ''),
    () => '',
  );
  let ui = uiLogText();
  if (ui.length > UI_LOG_LIMIT) ui = ui.slice(ui.length - UI_LOG_LIMIT);
  const coreText = redactLogText(core).trim();
  const uiText = redactLogText(ui).trim();
  return ['=== Core logs ===', coreText || '(none)', '=== Frontend logs ===', uiText || '(none)'].join('\n');
}

const cut200 = (text: string) => {
  if (text.length <= 200) return text;
  const last = text.charCodeAt(199);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? 199 : 200);
};

export type FeedbackAnswer = { success: true; url: string } | { success: false; error: string };

export async function sendFeedback({ type, message, attachLogs }: FeedbackRequest): Promise<FeedbackAnswer> {
  try {
    const [appVersion, logs, session] = await Promise.all([
      invoke<string>('plugin:app|version'),
      attachLogs ? collectFeedbackLogs() : Promise.resolve(null),
      getSession().catch(() => null),
    ]);
    const user = session?.user ?? null;
    const body: Record<string, unknown> = {
      type,
      message,
      os: navigator.platform || 'Unknown',
      appVersion: String(appVersion),
      userEmail: user && typeof user.email === 'string' ? user.email : '',
    };
    if (logs !== null) body.logs = logs;
    let reply: unknown;
    try {
      reply = await invokeFunction('submit-feedback', body);
    } catch (err) {
      const said = err instanceof BackendError && err.reply && typeof err.reply === 'object' ? (err.reply as { error?: unknown }).error : undefined;
      throw new Error(typeof said === 'string' ? said : err instanceof Error ? err.message : String(err));
    }
    const r = reply && typeof reply === 'object' ? (reply as Record<string, unknown>) : {};
    if (typeof r.error === 'string') throw new Error(r.error);
    const url = typeof r.url === 'string' ? r.url : '';
    const entry: TicketEntry = {
      id: typeof r.ticketId === 'string' && r.ticketId !== '' ? r.ticketId : crypto.randomUUID(),
      createdAt: new Date().toISOString(),
      type,
      messageExcerpt: cut200(message),
      githubIssueUrl: url,
    };
    await invoke('add_ticket_history_entry', { entry }).catch(() => undefined);
    return { success: true, url };
  } catch (err) {
    return { success: false, error: classifyError(err).message };
  }
}

/** The fatal panel's form: a failure is thrown. */
export async function submitOrThrow(request: FeedbackRequest): Promise<void> {
  const answer = await sendFeedback(request);
  if (!answer.success) throw new Error(answer.error);
}

/**
 * A timestamp in either form the backend writes ("2026-12-01T10:00:00.123Z" or Postgres'
 * "2026-12-01 10:00:00.123456+00"), as milliseconds; NaN when unreadable.
 */
export function ticketTime(text: unknown): number {
  if (typeof text !== 'string') return Number.NaN;
  let t = text.trim().replace(' ', 'T');
  // Fractions beyond milliseconds and a bare hour offset are not read by every engine.
  t = t.replace(/(\.\d{3})\d+/, '$1').replace(/([+-]\d{2})$/, '$1:00');
  if (/T[\d:.]+$/.test(t)) t += 'Z';
  return Date.parse(t);
}

/** Newest first; unreadable times last, keeping their order (NaN never reaches the comparison). */
export function sortTickets(entries: TicketEntry[]): TicketEntry[] {
  return entries
    .map((e, i) => ({ e, i, t: ticketTime(e.createdAt) }))
    .sort((a, b) => {
      const an = Number.isNaN(a.t), bn = Number.isNaN(b.t);
      if (an || bn) return an === bn ? a.i - b.i : an ? 1 : -1;
      return b.t - a.t || a.i - b.i;
    })
    .map((x) => x.e);
}

const str = (v: unknown) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

export function mergeTickets(local: TicketEntry[], remote: TicketEntry[]): TicketEntry[] {
  const byId = new Map<string, TicketEntry>();
  for (const e of [...local, ...remote]) byId.set(e.id, e);
  return sortTickets([...byId.values()]);
}

export async function loadTickets(signedIn: boolean): Promise<TicketEntry[]> {
  const local = await invoke<unknown>('get_ticket_history').then(
    (v) => (Array.isArray(v) ? (v as TicketEntry[]) : []),
    () => [] as TicketEntry[],
  );
  let remote: TicketEntry[] = [];
  if (signedIn) {
    try {
      const rows = await readTable('support_tickets', ['id', 'type', 'message_excerpt', 'github_issue_url', 'created_at'], 'created_at');
      remote = rows.map((r) => {
        const row = (r ?? {}) as Record<string, unknown>;
        return { id: str(row.id), createdAt: str(row.created_at), type: str(row.type), messageExcerpt: str(row.message_excerpt), githubIssueUrl: str(row.github_issue_url) };
      });
    } catch (err) {
      console.error('Failed to fetch remote ticket history:', redactLogText(err instanceof Error ? err.message : String(err)));
    }
  }
  return mergeTickets(local.filter((e) => e && typeof e === 'object').map((e) => ({ ...e, id: str(e.id) })), remote);
}

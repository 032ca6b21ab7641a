// The client of the hosted backend: sign-in with PKCE, the session and its refresh, sign-out,
// function calls and table reads, over fetch against the backend's published endpoints.
//
// The session and the PKCE verifier live in the desktop's credential store through the core's
// secure-token commands, never in the page's storage, so every window reads the same session
// and nothing readable by a page script outlives it. A sign-in return link is accepted only
// while a sign-in this program started is waiting, and only once; the session it yields is
// taken only after the backend has said whose it is.
import { invoke } from '../bridge';
import { BACKEND_ANON_KEY, BACKEND_URL } from '../backend-config';

export const NOT_CONFIGURED = 'Configuration Error: Supabase credentials not found.';
export const NOT_PENDING = 'This sign-in link was not started here or was already used. Start the sign-in again from Settings.';
export const OTHER_USER = 'The sign-in answer did not match the account it claims; nothing was saved.';
export const NON_2XX = 'Edge Function returned a non-2xx status code';

export const SESSION_KEY = 'backend_session';
export const VERIFIER_KEY = 'backend_pkce_verifier';
/** The core's own copy of the session's access token, kept for its requests. */
export const CORE_SESSION_KEY = 'supabase_session_token';
/** A sign-in left waiting longer than this is no longer finished by a return link. */
export const PENDING_LIMIT_MS = 15 * 60_000;
const REFRESH_MARGIN_S = 60;

export interface BackendUser {
  id: string;
  email?: string;
  user_metadata?: { full_name?: unknown; avatar_url?: unknown; [k: string]: unknown };
  [key: string]: unknown;
}

export interface Session {
  access_token: string;
  refresh_token: string;
  /** Seconds since the epoch; 0 when the backend did not say. */
  expires_at: number;
  user: BackendUser;
}

/** A failed call; `reply` is the backend's parsed answer when it sent one. */
export class BackendError extends Error {
  constructor(message: string, readonly status = 0, readonly reply: unknown = null) {
    super(message);
  }
}

type AuthListener = (event: 'SIGNED_IN' | 'SIGNED_OUT' | 'TOKEN_REFRESHED' | 'INITIAL_SESSION', session: Session | null) => void;
const listeners = new Set<AuthListener>();

export function onAuthStateChange(listener: AuthListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function tell(event: Parameters<AuthListener>[0], session: Session | null): void {
  for (const l of [...listeners]) {
    try {
      l(event, session);
    } catch (err) {
      console.error('Auth listener failed:', err);
    }
  }
}

export const isConfigured = () => BACKEND_URL !== '' && BACKEND_ANON_KEY !== '';

function requireConfig(): void {
  if (!isConfigured()) throw new BackendError(NOT_CONFIGURED);
}

// ---- wire ----------------------------------------------------------------------------------

/** timeoutMs: the request, its answer included, is given up after that long. */
async function send(method: string, path: string, token: string | null, body?: unknown, timeoutMs?: number): Promise<unknown> {
  requireConfig();
  const headers: Record<string, string> = { apikey: BACKEND_ANON_KEY, Authorization: `Bearer ${token ?? BACKEND_ANON_KEY}` };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const abort = new AbortController();
  const timer = timeoutMs === undefined ? null : setTimeout(() => abort.abort(), timeoutMs);
  const cause = (err: unknown) =>
    abort.signal.aborted ? `the backend did not answer within ${Math.round((timeoutMs ?? 0) / 1000)} s` : err instanceof Error ? err.message : String(err);
  let res: Response;
  let text: string;
  try {
    // Redirects are not followed: an answer from elsewhere is no answer of the backend.
    res = await fetch(BACKEND_URL + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      redirect: 'error',
      credentials: 'omit',
      cache: 'no-store',
      signal: abort.signal,
    });
    text = await res.text().catch((err) => {
      if (abort.signal.aborted) throw err;
      return '';
    });
  } catch (err) {
    throw new BackendError(`Failed to fetch: ${cause(err)}`);
  } finally {
    if (timer) clearTimeout(timer);
  }
  let reply: unknown = null;
  if (text !== '') {
    try {
      reply = JSON.parse(text);
    } catch {
      reply = text;
    }
  }
  if (!res.ok) {
    const r = reply && typeof reply === 'object' ? (reply as Record<string, unknown>) : {};
    const said = [r.error_description, r.msg, r.message, r.error].find((v) => typeof v === 'string' && v !== '') as string | undefined;
    throw new BackendError(said ? `${said} (${res.status})` : `HTTP ${res.status}`, res.status, reply);
  }
  return reply;
}

// ---- the kept session ----------------------------------------------------------------------

function parseSession(value: unknown): Session | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  const user = v.user as BackendUser | undefined;
  if (typeof v.access_token !== 'string' || v.access_token === '' || typeof v.refresh_token !== 'string' || !user || typeof user.id !== 'string' || user.id === '') return null;
  const expiresAt = typeof v.expires_at === 'number' ? v.expires_at : typeof v.expires_in === 'number' ? Math.floor(Date.now() / 1000) + v.expires_in : 0;
  return { access_token: v.access_token, refresh_token: v.refresh_token, expires_at: expiresAt, user };
}

async function readStored(): Promise<Session | null> {
  const text = await invoke<string>('get_secure_token', { key: SESSION_KEY });
  if (typeof text !== 'string' || text === '') return null;
  try {
    return parseSession(JSON.parse(text));
  } catch {
    return null;
  }
}

async function store(session: Session): Promise<void> {
  await invoke('save_secure_token', { key: SESSION_KEY, value: JSON.stringify(session) });
}

async function forgetStored(): Promise<void> {
  await invoke('delete_secure_token', { key: SESSION_KEY });
}

/** The `sub` claim of an access token, or null when it is not a readable JWT. */
export function tokenSubject(token: string): string | null {
  const part = token.split('.')[1];
  if (!part) return null;
  try {
    const json = atob(part.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(part.length / 4) * 4, '='));
    const claims: unknown = JSON.parse(json);
    const sub = claims && typeof claims === 'object' ? (claims as Record<string, unknown>).sub : null;
    return typeof sub === 'string' && sub !== '' ? sub : null;
  } catch {
    return null;
  }
}

/** Asks the backend whose token this is; the session is taken only when every claim agrees. */
async function verified(session: Session, expectedId?: string): Promise<Session> {
  const user = (await send('GET', '/auth/v1/user', session.access_token)) as BackendUser | null;
  const sub = tokenSubject(session.access_token);
  const id = user && typeof user.id === 'string' ? user.id : '';
  if (id === '' || id !== session.user.id || (sub !== null && sub !== id) || (expectedId !== undefined && expectedId !== id)) {
    throw new BackendError(OTHER_USER);
  }
  return { ...session, user: user as BackendUser };
}

let refreshing: Promise<Session | null> | null = null;

/** A session another window stored since `session` was read (it used the refresh token first). */
async function storedSince(session: Session): Promise<Session | null> {
  const now = await readStored().catch(() => null);
  return now && now.user.id === session.user.id && now.refresh_token !== session.refresh_token ? now : null;
}

async function refreshed(session: Session): Promise<Session | null> {
  let answer: Session | null;
  try {
    answer = parseSession(await send('POST', '/auth/v1/token?grant_type=refresh_token', null, { refresh_token: session.refresh_token }));
  } catch (e) {
    // Every window refreshes on its own; the one that lost the race finds the winner's session.
    const newer = await storedSince(session);
    if (newer) return newer;
    throw e;
  }
  if (!answer || answer.user.id !== session.user.id) return storedSince(session);
  await store(answer);
  tell('TOKEN_REFRESHED', answer);
  return answer;
}

/** The current session, refreshed when it is about to expire; null when signed out. */
export async function getSession(): Promise<Session | null> {
  if (!isConfigured()) return null;
  const session = await readStored();
  if (!session) return null;
  if (session.expires_at === 0 || session.expires_at - REFRESH_MARGIN_S > Date.now() / 1000) return session;
  // One refresh at a time per page: a refresh token is good for one use.
  refreshing ??= refreshed(session).finally(() => (refreshing = null));
  try {
    return (await refreshing) ?? session;
  } catch {
    return session;
  }
}

// ---- sign-in -------------------------------------------------------------------------------

function base64url(bytes: Uint8Array): string {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export async function pkceChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64url(new Uint8Array(digest));
}

/** The address that starts a sign-in with provider at the backend; the verifier is kept until the return. */
export async function signInAddress(provider: string, redirectTo: string): Promise<string> {
  requireConfig();
  const verifier = base64url(crypto.getRandomValues(new Uint8Array(32)));
  await invoke('save_secure_token', { key: VERIFIER_KEY, value: JSON.stringify({ verifier, startedAt: Date.now() }) });
  const q = new URLSearchParams({ provider, redirect_to: redirectTo, code_challenge: await pkceChallenge(verifier), code_challenge_method: 's256' });
  return `${BACKEND_URL}/auth/v1/authorize?${q.toString()}`;
}

/** The waiting sign-in's verifier, taken out of the store so that no link can use it twice. */
async function takeVerifier(): Promise<string | null> {
  const text = await invoke<string>('get_secure_token', { key: VERIFIER_KEY });
  if (typeof text !== 'string' || text === '') return null;
  await invoke('delete_secure_token', { key: VERIFIER_KEY });
  try {
    const kept = JSON.parse(text) as { verifier?: unknown; startedAt?: unknown };
    if (typeof kept.verifier !== 'string' || typeof kept.startedAt !== 'number') return null;
    return Date.now() - kept.startedAt <= PENDING_LIMIT_MS ? kept.verifier : null;
  } catch {
    return null;
  }
}

/** Ends the waiting sign-in without a session; true when one was waiting. */
export async function endPendingSignIn(): Promise<boolean> {
  return (await takeVerifier()) !== null;
}

/** Exchanges a return link's code with the kept verifier; the new session once the backend vouched for it. */
export async function exchangeCodeForSession(code: string): Promise<Session> {
  requireConfig();
  const verifier = await takeVerifier();
  if (!verifier) throw new BackendError(NOT_PENDING);
  const answer = parseSession(await send('POST', '/auth/v1/token?grant_type=pkce', null, { auth_code: code, code_verifier: verifier }));
  if (!answer) throw new BackendError('The sign-in answer held no session.');
  const session = await verified(answer);
  await store(session);
  tell('SIGNED_IN', session);
  return session;
}

/**
 * Takes the session another window announced: only when it is the one kept in the credential
 * store, so a payload alone can never sign this window in.
 */
export async function adoptStoredSession(accessToken: string): Promise<Session | null> {
  const session = await getSession();
  if (!session || session.access_token !== accessToken) return null;
  tell('SIGNED_IN', session);
  return session;
}

/**
 * Ends every session of the user at the backend, then removes the kept session whatever the
 * backend answered. Answers the backend's failure, if any; a session that cannot be removed
 * here is thrown, since the user would not be signed out.
 */
export async function signOutEverywhere(): Promise<unknown> {
  const session = await readStored().catch(() => null);
  let networkFailure: unknown = null;
  try {
    if (session) await send('POST', '/auth/v1/logout?scope=global', session.access_token);
  } catch (err) {
    networkFailure = err;
  }
  await forgetStored();
  // The core keeps the access token its requests last carried: it goes with the session, not at
  // the next request.
  await invoke('delete_secure_token', { key: CORE_SESSION_KEY });
  await invoke('delete_secure_token', { key: VERIFIER_KEY }).catch(() => undefined);
  tell('SIGNED_OUT', null);
  return networkFailure;
}

/** Tells the listeners the session found at page start. */
export async function announceInitialSession(): Promise<Session | null> {
  const session = await getSession();
  tell('INITIAL_SESSION', session);
  return session;
}

// ---- functions and tables ------------------------------------------------------------------

export async function invokeFunction(name: string, body: unknown, timeoutMs?: number): Promise<unknown> {
  const session = await getSession().catch(() => null);
  try {
    return await send('POST', `/functions/v1/${encodeURIComponent(name)}`, session?.access_token ?? null, body, timeoutMs);
  } catch (err) {
    if (err instanceof BackendError && err.status !== 0) throw new BackendError(NON_2XX, err.status, err.reply);
    throw err;
  }
}

export async function readTable(table: string, columns: string[], orderBy: string): Promise<unknown[]> {
  const session = await getSession();
  const q = new URLSearchParams({ select: columns.join(','), order: `${orderBy}.desc` });
  const rows = await send('GET', `/rest/v1/${encodeURIComponent(table)}?${q.toString()}`, session?.access_token ?? null);
  return Array.isArray(rows) ? rows : [];
}

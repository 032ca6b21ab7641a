// The account part of the store: the sign-in return link, sign-in, sign-out, the settings upload
// and the two listeners that keep every window's user in step with the shared session.
import { emit, invoke, listen } from '../bridge';
import { classifyError } from '../lib/errors';
import { redactLogText } from '../lib/redact';
import { SITE_URL } from '../backend-config';
import { addToast, store } from './app-store';
import { setAccessTokenReader } from './session-token';
import {
  adoptStoredSession,
  announceInitialSession,
  endPendingSignIn,
  exchangeCodeForSession,
  getSession,
  invokeFunction,
  isConfigured,
  NOT_CONFIGURED,
  NOT_PENDING,
  onAuthStateChange,
  signInAddress,
  signOutEverywhere,
  type BackendUser,
  type Session,
} from './backend-client';

export type SessionUser = BackendUser;
export const AUTH_SYNC_EVENT = 'mirel-auth-sync';
export const NO_LOGIN_URL = 'Failed to generate login URL (No URL returned)';
/** The desktop could not open the sign-in address in a browser. */
export const NO_BROWSER = 'No web browser could be opened for the sign-in. Set a default browser on this computer, then try again.';
/** Shown for a return link that carries tokens but no code: only the code flow is trusted. */
export const TOKEN_LINK_REFUSED = 'This sign-in link was refused: it carries tokens instead of a sign-in code.';
/**
 * Emitted by the main window, which takes the return links, when it refuses one: payload {message},
 * the refusal as the user reads it. The settings window waiting for the sign-in stops waiting.
 */
export const AUTH_REFUSED_EVENT = 'mirel-auth-refused';
/** A return link that says the user turned the sign-in down at the provider. */
export const SIGN_IN_CANCELLED = 'The sign-in was cancelled.';
/** A return link with another error of the provider. */
export const SIGN_IN_FAILED = 'The sign-in did not finish at the provider. Start it again from Settings.';

setAccessTokenReader(async () => (await getSession())?.access_token);

export async function currentSessionUser(): Promise<SessionUser | null> {
  return (await getSession())?.user ?? null;
}

const errorToast = (err: unknown) => addToast(classifyError(err).message, 'error');

/** Says the refusal here and to the window whose sign-in waits for this link. */
function refuseLink(message: string): void {
  addToast(message, 'error');
  emit(AUTH_REFUSED_EVENT, { message }).catch(() => undefined);
}

/** The query text of a return link: after the first "#" (up to the next), else after the first "?". */
export function linkParameters(link: string): URLSearchParams | null {
  let text: string | null = null;
  const hash = link.indexOf('#');
  if (hash !== -1) text = link.slice(hash + 1).split('#')[0];
  else {
    const q = link.indexOf('?');
    if (q !== -1) text = link.slice(q + 1).split('?')[0];
  }
  return text === null ? null : new URLSearchParams(text);
}

const RETURN_LINK = 'qarn://auth-callback';

/**
 * True for the program's own sign-in return link: "qarn://auth-callback" exactly, then nothing, or
 * "?" or "#" (after an optional "/") and its parameters. Anything else that merely names it, such
 * as an https address carrying "auth-callback" in its query, could be anyone's.
 */
export function isReturnLink(link: string): boolean {
  if (!link.startsWith(RETURN_LINK)) return false;
  let rest = link.slice(RETURN_LINK.length);
  if (rest.startsWith('/')) rest = rest.slice(1);
  return rest === '' || rest.startsWith('?') || rest.startsWith('#');
}

export async function processDeepLink(link: unknown): Promise<void> {
  try {
    // Only our own link may use the waiting sign-in's verifier.
    if (typeof link !== 'string' || !isReturnLink(link)) return;
    const params = linkParameters(link);
    if (!params) return;
    const code = params.get('code') ?? '';
    const error = params.get('error') ?? '';
    if (code === '' && error !== '') {
      // The provider ended the sign-in: the waiting one is over, and nothing is exchanged.
      refuseLink(!(await endPendingSignIn()) ? NOT_PENDING : error === 'access_denied' ? SIGN_IN_CANCELLED : SIGN_IN_FAILED);
      return;
    }
    if (code === '') {
      // Tokens in a link could be anyone's: a session is only ever made from a code this
      // program's own waiting sign-in can exchange.
      if ((params.get('access_token') ?? '') !== '' && (params.get('refresh_token') ?? '') !== '') refuseLink(TOKEN_LINK_REFUSED);
      return;
    }
    let session: Session;
    try {
      session = await exchangeCodeForSession(code);
    } catch (err) {
      // No sign-in waiting, a second use, or a code the backend refuses.
      refuseLink(classifyError(err).message);
      return;
    }
    await emit(AUTH_SYNC_EVENT, { access_token: session.access_token, refresh_token: session.refresh_token });
  } catch (err) {
    refuseLink(classifyError(err).message);
  }
}

/** True once the browser was asked to open the sign-in address; a failure has been shown. */
export async function signInWithGoogle(): Promise<boolean> {
  if (!isConfigured()) {
    addToast(NOT_CONFIGURED, 'error');
    return false;
  }
  let url: string;
  try {
    url = await signInAddress('google', `${SITE_URL}/en/auth/success`);
  } catch (err) {
    errorToast(err);
    return false;
  }
  if (!url) {
    addToast(NO_LOGIN_URL, 'error');
    return false;
  }
  try {
    await invoke('plugin:opener|open_url', { url });
  } catch (err) {
    console.error('Login trigger failed:', redactLogText(classifyError(err).message));
    // Nothing will come back: the sign-in that was to wait for the browser is over.
    await endPendingSignIn().catch(() => false);
    addToast(NO_BROWSER, 'error');
    return false;
  }
  return true;
}

export async function signOut(): Promise<void> {
  try {
    const networkFailure = await signOutEverywhere();
    if (networkFailure) {
      const text = networkFailure instanceof Error ? networkFailure.message : String(networkFailure);
      console.warn('Network signout failed, clearing local state anyway:', redactLogText(text));
    }
    store.user.value = null;
    store.userName.value = null;
    store.userAvatar.value = null;
    await invoke('clear_cached_user');
    addToast('Signed out successfully', 'info');
  } catch (err) {
    // The kept session could not be removed (no credential store): not signed out.
    addToast('Sign out failed: ' + (err instanceof Error ? err.message : String(err)), 'error');
  }
}

/** How long one settings upload may take before it is given up (and logged). */
export const UPLOAD_TIMEOUT_MS = 15_000;

export async function syncSettingsToCloud(settings: Record<string, unknown>): Promise<void> {
  if (store.user.value === null) return;
  try {
    await invokeFunction('sync-user-data', { action: 'save_settings', settings, hardware_id: store.hardwareId.value ?? null }, UPLOAD_TIMEOUT_MS);
  } catch (err) {
    console.error('Cloud Sync Error:', redactLogText(err instanceof Error ? err.message : String(err)));
  }
}

const metaText = (v: unknown) => (typeof v === 'string' ? v : '');

/** The auth-state listener's effect on the store; in main the first sign-in is greeted. */
export function applyAuthChange(event: string, session: Session | null, label: string): void {
  const user = session?.user ?? null;
  const previous = store.user.value as SessionUser | null;
  if (!user || (previous && previous.id === user.id)) return;
  const meta = user.user_metadata ?? {};
  store.user.value = user;
  store.userName.value = metaText(meta.full_name) || null;
  store.userAvatar.value = metaText(meta.avatar_url) || null;
  invoke('save_cached_user', { name: metaText(meta.full_name), avatar: metaText(meta.avatar_url), email: metaText(user.email) }).catch(() => undefined);
  if (label === 'main' && event === 'SIGNED_IN' && previous === null) addToast('Mirel Identity Verified', 'success');
}

/** Registered by initSettings in the windows that load their store. */
export function registerAccountListeners(label: string): void {
  onAuthStateChange((event, session) => applyAuthChange(event, session, label));
  void listen<unknown>(AUTH_SYNC_EVENT, (e) => {
    const p = e.payload as { access_token?: unknown } | null;
    const token = p && typeof p.access_token === 'string' ? p.access_token : null;
    if (token === null) return;
    void (async () => {
      const current = await getSession().catch(() => null);
      if (current && current.access_token === token) {
        applyAuthChange('SIGNED_IN', current, label);
        return;
      }
      await adoptStoredSession(token).catch(() => null);
    })();
  });
  void announceInitialSession().catch(() => null);
}

// Stand-ins for the account part of the store (sign-in, session, cloud sync). Until the hosted
// backend's client is built there is never a session, so nothing is synced.
export interface SessionUser {
  user_metadata?: { full_name?: unknown; avatar_url?: unknown };
  [key: string]: unknown;
}

export async function currentSessionUser(): Promise<SessionUser | null> {
  return null;
}

/** FIXME: hands the changed settings to the backend once sign-in exists; without a session it does nothing. */
export async function syncSettingsToCloud(_settings: Record<string, unknown>): Promise<void> {}

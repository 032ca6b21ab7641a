// Settings of the installation. The hosted backend's address, public key and the web site that
// finishes a sign-in come from the core, which reads them at start (build option, environment or
// the user's backend.json) and hands them to every page before its scripts run.
function given(): Record<string, unknown> {
  try {
    const b: unknown = typeof window === 'undefined' ? null : window.__QARN__?.backend;
    return b && typeof b === 'object' ? (b as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}
const backend = given();
const textOf = (v: unknown) => (typeof v === 'string' ? v : '');

export const BACKEND_URL: string = textOf(backend.url);
export const BACKEND_ANON_KEY: string = BACKEND_URL === '' ? '' : textOf(backend.publicKey);
export const SITE_URL: string = textOf(backend.siteUrl);
export const SUPPORT_EMAIL: string = import.meta.env.VITE_QARN_SUPPORT_EMAIL ?? 'support@brenwick.example';

/** The backend's host name, used to spot addresses in error texts. */
export function backendDomain(): string {
  try {
    return BACKEND_URL ? new URL(BACKEND_URL).hostname.toLowerCase() : '';
  } catch {
    return '';
  }
}

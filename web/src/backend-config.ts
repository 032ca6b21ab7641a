// The hosted backend of this installation: its address, public key and the web site that finishes
// a sign-in come from the core, which reads them at start (build option, environment or the
// user's backend.json) and hands them to every page before its scripts run. Kept out of the
// page's entry, which every window loads.
const given: unknown = window.__QARN__?.backend;
const backend = (given && typeof given === 'object' ? given : {}) as Record<string, unknown>;
const textOf = (v: unknown) => (typeof v === 'string' ? v : '');

export const BACKEND_URL: string = textOf(backend.url);
export const BACKEND_ANON_KEY: string = BACKEND_URL === '' ? '' : textOf(backend.publicKey);
export const SITE_URL: string = textOf(backend.siteUrl);

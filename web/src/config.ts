// Settings of the build. The hosted backend's address and public key and the support address
// are supplied by the release build's environment; a development build carries none.
export const BACKEND_URL: string = import.meta.env.VITE_QARN_BACKEND_URL ?? '';
export const BACKEND_ANON_KEY: string = import.meta.env.VITE_QARN_BACKEND_ANON_KEY ?? '';
export const SUPPORT_EMAIL: string = import.meta.env.VITE_QARN_SUPPORT_EMAIL ?? 'support@brenwick.example';

/** The backend's host name, used to spot addresses in error texts. */
export function backendDomain(): string {
  try {
    return BACKEND_URL ? new URL(BACKEND_URL).hostname.toLowerCase() : '';
  } catch {
    return '';
  }
}

// Settings of the build: the support address is supplied by the release build's environment.
export const SUPPORT_EMAIL: string = import.meta.env.VITE_QARN_SUPPORT_EMAIL ?? 'support@brenwick.example';

/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_QARN_BACKEND_URL?: string;
  readonly VITE_QARN_BACKEND_ANON_KEY?: string;
  readonly VITE_QARN_SUPPORT_EMAIL?: string;
}

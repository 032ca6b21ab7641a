/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_QARN_SUPPORT_EMAIL?: string;
}

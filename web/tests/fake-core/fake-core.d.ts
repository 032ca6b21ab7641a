import type { FailureKind } from '../../src/lib/failure';

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** The download the fake updater reports; holdAfter pauses it until release('download'). */
export interface FakeDownload {
  contentLength?: number | null;
  chunks?: number[];
  holdAfter?: number;
  error?: string | ScriptedFailure;
}

/** A scripted failure: its text and, as the core names some, its kind. */
export interface ScriptedFailure {
  error: string;
  kind?: FailureKind;
  subjects?: string[];
}

export interface FakeCore {
  settings: Record<string, unknown>;
  secrets: Record<string, string>;
  history: unknown[];
  calls: FakeCall[];
  emitted: Array<{ event: string; payload: unknown }>;
  opened: string[];
  updateAvailable: unknown;
  updateDownload: FakeDownload | null;
  hardwareId: string | null;
  recentLogs: string;
  tickets: unknown[];
  windowCalls(): FakeCall[];
  callsOf(cmd: string): FakeCall[];
  /** A failure with a kind is answered as the core answers it (JSON text); one without, as its plain text. */
  scriptAi(cmd: string, ...answers: Array<string | ScriptedFailure | { hold: string; reply: string | ScriptedFailure }>): void;
  held: Record<string, () => void>;
  release(name: string): void;
  pending: number;
  fail(cmd: string, text: string): void;
  holdNext(cmd: string, name: string): void;
  /** Every later call of cmd answers ms milliseconds after it was made. */
  slow(cmd: string, ms: number): void;
  /** The shortcut texts registered now (update_shortcuts, clear_shortcuts, enable_shortcuts). */
  registered: string[];
  /** What get_shortcut_status answers: per shortcut null, or {shortcut, error} when refused. */
  shortcutStatus: Record<string, { shortcut: string; error: string } | null>;
  failNext(cmd: string, text: string): void;
  clearFailures(): void;
  emit(name: string, payload?: unknown): void;
  /** The desktop clipboard's text, or null when it holds none. */
  clipboard: string | null;
  receive(name: string, payload: unknown): void;
}

export interface FakeMonitor {
  name: string;
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

export interface FakeCoreOptions {
  label?: string | null;
  scaleFactor?: number;
  settings?: Record<string, unknown>;
  secrets?: Record<string, string>;
  updateAvailable?: unknown;
  updateDownload?: FakeDownload;
  version?: string;
  failOnce?: Record<string, string | ScriptedFailure>;
  hardwareId?: string | null;
  history?: unknown[];
  outerPosition?: { x: number; y: number };
  /** What available_monitors answers (physical pixels), and which of them is the primary. */
  monitors?: FakeMonitor[];
  primaryMonitor?: number;
  clipboard?: string | null;
  flyoutPayload?: Record<string, unknown> | null;
  /** The hosted backend handed to the page: {url, publicKey, siteUrl}. */
  backend?: { url: string; publicKey: string; siteUrl: string } | null;
  recentLogs?: string;
  shortcutStatus?: Record<string, { shortcut: string; error: string } | null>;
  /** Milliseconds before each command's answer arrives. */
  latency?: Record<string, number>;
}

declare global {
  // eslint-disable-next-line no-var
  var QarnFakeCore: {
    install(win: Window, options?: FakeCoreOptions): FakeCore;
    SETTING_DEFAULTS: Record<string, unknown>;
    /** getter command -> setting key */
    GETTERS: Record<string, string>;
    /** save command -> [setting key, argument key, event sent after the save or null] */
    SETTERS: Record<string, [string, string, string | null]>;
  };
  interface Window {
    __FAKE_CORE__?: FakeCore;
  }
}

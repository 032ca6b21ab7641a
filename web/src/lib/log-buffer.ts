import { redactLogText } from './redact';

export type LogLevel = 'error' | 'warn' | 'unhandledrejection';

export interface LogEntry {
  level: LogLevel;
  message: string;
  timestamp: string;
}

export const LOG_BUFFER_KEY = 'qarn_log_buffer';
export const LOG_BUFFER_LIMIT = 200;

let buffer: LogEntry[] = [];
let installed = false;

function readStored(): LogEntry[] {
  try {
    const raw = window.localStorage.getItem(LOG_BUFFER_KEY);
    if (raw === null) return [];
    const parsed: unknown = JSON.parse(raw);
    return Array.isArray(parsed) ? (parsed as LogEntry[]) : [];
  } catch {
    return [];
  }
}

function valueText(value: unknown): string {
  if (value instanceof Error) return `${value.message}\n${value.stack ?? ''}`;
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // fall back to the plain string form
  }
  try {
    return String(value);
  } catch {
    return '';
  }
}

/** Adds one entry (already-joined arguments are redacted here, never stored raw). */
export function recordLogEntry(level: LogLevel, args: readonly unknown[]): void {
  const message = redactLogText(args.map(valueText).join(' '));
  buffer.push({ level, message, timestamp: new Date().toISOString() });
  if (buffer.length > LOG_BUFFER_LIMIT) buffer = buffer.slice(buffer.length - LOG_BUFFER_LIMIT);
  try {
    window.localStorage.setItem(LOG_BUFFER_KEY, JSON.stringify(buffer));
  } catch {
    // storage full or unavailable: the buffer stays in memory only
  }
}

/** Wraps console.error and console.warn and hears unhandled rejections; once per page. */
export function installConsoleCapture(): void {
  if (installed) return;
  installed = true;
  buffer = readStored();
  for (const level of ['error', 'warn'] as const) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      original(...args);
      recordLogEntry(level, args);
    };
  }
  window.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    recordLogEntry('unhandledrejection', [event.reason]);
  });
}

export function uiLogText(): string {
  return buffer.map((e) => `[${e.timestamp}] ${String(e.level).toUpperCase()}: ${e.message}`).join('\n');
}

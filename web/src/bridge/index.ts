// The one interface every view uses to reach the native core. The desktop shell registers a
// script message handler "invoke" (answered with one reply: the answer's JSON text, or the
// failure's) and calls window.__QARN__.onEvent with the event name and payload as arguments;
// the test fake core speaks the same protocol, so nothing here knows which of the two it talks to.
import { readFailure } from '../lib/failure';
import { reasonText } from '../lib/reason';

export interface QarnEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: QarnEvent<T>) => void;
export type Unlisten = () => void;

export interface PhysicalPosition {
  x: number;
  y: number;
}

interface InvokeHandler {
  /** Resolves with the answer as JSON text. */
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

export interface QarnGlobal {
  label?: unknown;
  scaleFactor?: unknown;
  /** The hosted backend the core was started with: {url, publicKey, siteUrl}, or null. */
  backend?: unknown;
  onEvent?: (name: string, payload: unknown) => void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { invoke?: InvokeHandler } };
    __QARN__?: QarnGlobal;
  }
}

function qarnGlobal(): QarnGlobal {
  if (!window.__QARN__ || typeof window.__QARN__ !== 'object') window.__QARN__ = {};
  return window.__QARN__;
}

const listeners = new Map<string, Map<number, EventHandler>>();
let nextListenerId = 1;

function deliver(name: unknown, payload: unknown): void {
  if (typeof name !== 'string') return;
  const forName = listeners.get(name);
  if (!forName) return;
  for (const [id, handler] of [...forName]) {
    try {
      handler({ event: name, id, payload });
    } catch (err) {
      console.error(`Event handler for ${name} failed:`, err);
    }
  }
}

/** Installs the page's event entry point; called once at page start and again harmlessly later. */
export function installEventEntry(): void {
  qarnGlobal().onEvent = deliver;
}

export { CommandFailure, failureKind, readFailure, type FailureKind } from '../lib/failure';

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.invoke;
  if (!handler || typeof handler.postMessage !== 'function') {
    return Promise.reject('native bridge unavailable');
  }
  let reply: Promise<unknown>;
  try {
    reply = Promise.resolve(handler.postMessage({ cmd, args }));
  } catch (err) {
    return Promise.reject(reasonText(err));
  }
  // A failed command rejects with its plain text, as views rely on, or with a CommandFailure
  // (whose text reads the same) where the core named its kind.
  return reply.then(
    (text) => readAnswer(cmd, text) as T,
    (reason) => Promise.reject(readFailure(reason)),
  );
}

/**
 * An answer arrives as its JSON text and is parsed here: handing the page a structured value
 * makes the engine copy it an object at a time (most of a second for a History of thousands of
 * keywords), where its own parser reads the same text in milliseconds.
 */
function readAnswer(cmd: string, text: unknown): unknown {
  if (typeof text === 'string') {
    try {
      return JSON.parse(text);
    } catch {
      // Reported below, as an answer of any other shape is.
    }
  }
  throw `The answer to ${cmd} could not be read`;
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  installEventEntry();
  const id = nextListenerId++;
  let forName = listeners.get(event);
  if (!forName) {
    forName = new Map();
    listeners.set(event, forName);
  }
  forName.set(id, handler as EventHandler);
  const unlisten: Unlisten = () => {
    const current = listeners.get(event);
    current?.delete(id);
    if (current && current.size === 0) listeners.delete(event);
  };
  // Registration completes asynchronously, as callers of the framework interface expect.
  return Promise.resolve(unlisten);
}

export function emit(event: string, payload: unknown = null): Promise<void> {
  return invoke<null>('plugin:event|emit', { event, payload }).then(() => undefined);
}

/** The label of the window this page runs in; throws when the core did not set one. */
export function currentWindowLabel(): string {
  const label = window.__QARN__?.label;
  if (typeof label !== 'string' || label === '') throw new Error('window label unavailable');
  return label;
}

/** Opens an address in the system browser through the link opener. */
export function openUrl(url: string): Promise<void> {
  return invoke<null>('plugin:opener|open_url', { url }).then(() => undefined);
}

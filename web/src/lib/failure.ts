// A command's failure as the core names it: the text that is shown, and beside it the kind a
// caller acts on. No decision reads the text.
import { reasonText } from './reason';

/** The kinds of failure the core names beside a failure's text. */
export type FailureKind =
  | 'no-answer'
  | 'shortcut-refused'
  | 'key-refused'
  | 'session-expired'
  | 'rate-limited'
  | 'network-down'
  | 'service-down'
  | 'unexplained'
  | 'access-denied'
  | 'not-found'
  | 'bad-signature'
  | 'malformed-manifest'
  | 'tls';

const FAILURE_KINDS: readonly string[] = [
  'no-answer',
  'shortcut-refused',
  'key-refused',
  'session-expired',
  'rate-limited',
  'network-down',
  'service-down',
  'unexplained',
  'access-denied',
  'not-found',
  'bad-signature',
  'malformed-manifest',
  'tls',
] satisfies FailureKind[];

/**
 * A failure that says its kind beside its text: the text is what is shown (its message, and what
 * String() and concatenation give); the kind is what a caller acts on. subjects names what it is
 * about where the kind has some (the refused shortcuts' rows, a refused key's HTTP status).
 */
export class CommandFailure extends Error {
  constructor(
    message: string,
    readonly kind: FailureKind,
    readonly subjects: readonly string[] = [],
  ) {
    super(message);
    this.name = 'CommandFailure';
  }

  override toString(): string {
    return this.message;
  }
}

/**
 * A failed answer as the page handles it. The core answers {error, kind?, subjects?} as JSON text;
 * what is not that (a core before kinds, the desktop's own refusals) is the plain text it always
 * was. A failure without a kind is its text; one with a kind, a CommandFailure.
 */
export function readFailure(reason: unknown): string | CommandFailure {
  if (reason instanceof CommandFailure) return reason;
  const text = reasonText(reason);
  if (!text.startsWith('{')) return text;
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return text;
  }
  if (!doc || typeof doc !== 'object') return text;
  const { error, kind, subjects } = doc as { error?: unknown; kind?: unknown; subjects?: unknown };
  if (typeof error !== 'string') return text;
  if (typeof kind !== 'string' || !FAILURE_KINDS.includes(kind)) return error;
  const named = Array.isArray(subjects) ? subjects.filter((s): s is string => typeof s === 'string') : [];
  return new CommandFailure(error, kind as FailureKind, named);
}

/** The kind of a failure, null for one that has none. */
export const failureKind = (err: unknown): FailureKind | null => (err instanceof CommandFailure ? err.kind : null);

import { failureKind, type FailureKind } from './failure';
import { PROVIDER_KEY_SHAPE } from './redact';

export type ErrorCategory = 'rate_limit' | 'auth' | 'network' | 'server' | 'unknown';

export interface ClassifiedError {
  category: ErrorCategory;
  message: string;
  showSupportCta: boolean;
}

export const CATEGORY_MESSAGES: Readonly<Record<ErrorCategory, string>> = {
  rate_limit: 'Rate limit reached. Please try again in a moment.',
  auth: 'Session expired. Please sign in again.',
  network: 'Network error. Check your connection and try again.',
  server: 'The service is temporarily unavailable. Please try again shortly.',
  unknown: 'Something went wrong.',
};

const CATEGORY_CTA: Readonly<Record<ErrorCategory, boolean>> = {
  rate_limit: false,
  auth: false,
  network: true,
  server: true,
  unknown: true,
};

export const supportHint = ' If it persists, contact us via Settings → Support.';

/** The core's text, and the page's, when the service took a request and never answered in time. */
export const NO_ANSWER_MESSAGE = 'The service did not answer in time. Please try again shortly.';

/** An own key that its provider refused: the user has no session to renew, only a key to check. */
export const KEY_REFUSED_MESSAGE = 'Your API key was refused by the provider. Check it in Settings → API Keys (BYOK).';

const classified = (category: ErrorCategory, message = CATEGORY_MESSAGES[category], showSupportCta = CATEGORY_CTA[category]): ClassifiedError => ({
  category,
  message,
  showSupportCta,
});

/** What a failure of a kind the core named shows, whatever its words; null leaves it to the words. */
function byKind(kind: FailureKind | null): ClassifiedError | null {
  switch (kind) {
    case 'key-refused':
      return classified('auth', KEY_REFUSED_MESSAGE, false);
    case 'session-expired':
      return classified('auth');
    case 'rate-limited':
      return classified('rate_limit');
    case 'network-down':
      return classified('network');
    case 'service-down':
      return classified('server');
    case 'unexplained':
      return classified('unknown');
    case 'no-answer':
      return classified('server', NO_ANSWER_MESSAGE, false);
    default:
      return null;
  }
}

const PASS_THROUGH_LIMIT = 160;

// "Whole word": not next to a letter, digit or underscore.
const word = (body: string) => new RegExp(`(?<![\\p{L}\\p{N}_])(?:${body})(?![\\p{L}\\p{N}_])`, 'u');

const RULES: ReadonlyArray<{ category: ErrorCategory; test: (lower: string) => boolean }> = [
  { category: 'rate_limit', test: (t) => t.includes('rate limit') || word('429').test(t) },
  {
    category: 'auth',
    test: (t) =>
      ['unauthorized', 'forbidden', 'jwt', 'invalid token'].some((k) => t.includes(k)) || word('401|403').test(t),
  },
  {
    category: 'network',
    test: (t) =>
      [
        'network',
        'fetch',
        'timeout',
        'timed out',
        'connection',
        'dns',
        'offline',
        'sending request',
        'error trying to connect',
        'failed to fetch',
      ].some((k) => t.includes(k)),
  },
  {
    category: 'server',
    test: (t) =>
      word('5[0-9]{2}').test(t) || ['internal server', 'service unavailable', 'bad gateway'].some((k) => t.includes(k)),
  },
];

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error) ?? '';
  } catch {
    try {
      return String(error);
    } catch {
      return '';
    }
  }
}

/** True when a text may carry an address, a key or a token and so must not be shown. */
export function looksSensitive(text: string): boolean {
  const lower = text.toLowerCase();
  const markers = ['http://', 'https://', '://', '/functions/v1/', 'bearer', 'authorization', 'apikey', 'api_key', 'eyj'];
  // The hosted backend's host, as the core handed it to the page.
  try {
    markers.push(new URL((window.__QARN__?.backend as { url: string }).url).hostname);
  } catch {
    // none configured
  }
  PROVIDER_KEY_SHAPE.lastIndex = 0;
  return markers.some((m) => lower.includes(m)) || /[A-Za-z0-9_-]{40,}/.test(text) || PROVIDER_KEY_SHAPE.test(text);
}

/** Cuts to at most `limit` UTF-16 units, never splitting a surrogate pair, ending in "…". */
export function cutWithEllipsis(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let keep = limit - 1;
  const last = text.charCodeAt(keep - 1);
  if (last >= 0xd800 && last <= 0xdbff) keep -= 1;
  return text.slice(0, keep).trimEnd() + '…';
}

export function classifyError(error: unknown): ClassifiedError {
  // A certificate that could not be verified says so: the connection itself may be up. The core's
  // text is fixed and names no address.
  if (failureKind(error) === 'tls') {
    return classified('network', cutWithEllipsis(errorText(error).trim(), PASS_THROUGH_LIMIT * 2));
  }
  const known = byKind(failureKind(error));
  if (known) return known;
  // Words are read only where no kind was named: outside texts (a service's or provider's own
  // message) and the page's own messages, which classify as themselves again.
  const text = errorText(error);
  const trimmed = text.trim();
  for (const category of Object.keys(CATEGORY_MESSAGES) as ErrorCategory[]) {
    if (trimmed === CATEGORY_MESSAGES[category]) return classified(category);
  }
  if (trimmed === KEY_REFUSED_MESSAGE) return classified('auth', KEY_REFUSED_MESSAGE, false);
  const lower = text.toLowerCase();
  for (const rule of RULES) {
    if (rule.test(lower)) {
      return { category: rule.category, message: CATEGORY_MESSAGES[rule.category], showSupportCta: CATEGORY_CTA[rule.category] };
    }
  }
  if (trimmed === '' || looksSensitive(text)) {
    return { category: 'unknown', message: CATEGORY_MESSAGES.unknown, showSupportCta: true };
  }
  return { category: 'server', message: cutWithEllipsis(trimmed, PASS_THROUGH_LIMIT), showSupportCta: false };
}

/** The text to show for a classified error, with the support hint where it belongs. */
export function classifiedText(classified: ClassifiedError): string {
  return classified.showSupportCta ? classified.message + supportHint : classified.message;
}

export { redactLogText } from './redact';

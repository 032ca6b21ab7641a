import { describe, expect, it } from 'vitest';
import { withoutSecretRuns } from '../../src/lib/secret-runs';
import { CATEGORY_MESSAGES, KEY_REFUSED_MESSAGE, NO_ANSWER_MESSAGE, classifyError, classifiedText, cutWithEllipsis, redactLogText, supportHint } from '../../src/lib/errors';
import { CommandFailure, type FailureKind } from '../../src/lib/failure';

const long300 = 'word '.repeat(60);
const TLS_TEXT =
  "Secure connection failed: the server's certificate (TLS) could not be verified. A proxy or firewall on this network may be intercepting it.";

describe('classifyError', () => {
  const cases: Array<[string, unknown, string, string, boolean]> = [
    // name, input, category, message, showSupportCta
    ['already classified rate limit', CATEGORY_MESSAGES.rate_limit, 'rate_limit', CATEGORY_MESSAGES.rate_limit, false],
    ['already classified, padded', `  ${CATEGORY_MESSAGES.network}  `, 'network', CATEGORY_MESSAGES.network, true],
    ['HTTP 429', 'HTTP 429', 'rate_limit', CATEGORY_MESSAGES.rate_limit, false],
    ['rate limit words', 'Provider says: Rate Limit exceeded', 'rate_limit', CATEGORY_MESSAGES.rate_limit, false],
    ['401 Unauthorized', '401 Unauthorized', 'auth', CATEGORY_MESSAGES.auth, false],
    ['403 whole word', 'status=403', 'auth', CATEGORY_MESSAGES.auth, false],
    ['jwt expired', 'JWT expired', 'auth', CATEGORY_MESSAGES.auth, false],
    ['failed to fetch', 'TypeError: Failed to fetch', 'network', CATEGORY_MESSAGES.network, true],
    ['request timed out', 'request timed out after 45s', 'network', CATEGORY_MESSAGES.network, true],
    ['sending request', 'error sending request for url', 'network', CATEGORY_MESSAGES.network, true],
    ['the service did not answer: shown as it is, not as a connection fault', NO_ANSWER_MESSAGE, 'server', NO_ANSWER_MESSAGE, false],
    // The core's text for a certificate it could not verify (through a proxy that intercepts, say):
    // said as such, not as a connection that is down, though its words name a connection.
    ['a certificate failure, by its kind', new CommandFailure(TLS_TEXT, 'tls'), 'network', TLS_TEXT, true],
    ['the same words without the kind', TLS_TEXT, 'network', CATEGORY_MESSAGES.network, true],
    ['HTTP 503', 'HTTP 503', 'server', CATEGORY_MESSAGES.server, true],
    ['bad gateway', 'Bad Gateway', 'server', CATEGORY_MESSAGES.server, true],
    ['5xx inside a number is no status', 'code 5034', 'server', 'code 5034', false],
    ['4290 is not 429', 'error 4290', 'server', 'error 4290', false],
    ['429 glued to a letter', 'x429', 'server', 'x429', false],
    ['address in text', 'see https://example.com/page for details', 'unknown', CATEGORY_MESSAGES.unknown, true],
    ['scheme-less marker', 'ftp://host', 'unknown', CATEGORY_MESSAGES.unknown, true],
    ['bearer word', 'missing bearer', 'unknown', CATEGORY_MESSAGES.unknown, true],
    ['jwt-looking text', 'bad eyJhbGciOi', 'unknown', CATEGORY_MESSAGES.unknown, true],
    ['40-character run', 'key ' + 'a1'.repeat(20), 'unknown', CATEGORY_MESSAGES.unknown, true],
    ['39-character run passes', 'id ' + 'b'.repeat(39), 'server', 'id ' + 'b'.repeat(39), false],
    ['empty', '', 'unknown', CATEGORY_MESSAGES.unknown, true],
    ['white space only', ' \n\t ', 'unknown', CATEGORY_MESSAGES.unknown, true],
    ['plain pass-through', 'Model overloaded', 'server', 'Model overloaded', false],
    ['pass-through is trimmed', '  Model overloaded \n', 'server', 'Model overloaded', false],
    ['error object', new Error('HTTP 429 Too Many'), 'rate_limit', CATEGORY_MESSAGES.rate_limit, false],
    ['plain object uses its JSON', { code: 'quota', status: 503 }, 'server', CATEGORY_MESSAGES.server, true],
    ['plain object pass-through', { reason: 'busy' }, 'server', '{"reason":"busy"}', false],
    ['undefined', undefined, 'unknown', CATEGORY_MESSAGES.unknown, true],
    ['null', null, 'server', 'null', false],
    ['already classified key refusal', KEY_REFUSED_MESSAGE, 'auth', KEY_REFUSED_MESSAGE, false],
    ['own key 4010 is no refusal', 'DeepSeek API Error (4010 <unknown status code>): x', 'server', 'DeepSeek API Error (4010 <unknown status code>): x', false],
    ['the backend 401 keeps the session text', 'HTTP 401 Unauthorized', 'auth', CATEGORY_MESSAGES.auth, false],
  ];
  it.each(cases)('%s', (_name, input, category, message, cta) => {
    expect(classifyError(input)).toEqual({ category, message, showSupportCta: cta });
  });

  // What the core names beside its text decides, whatever the words: a reworded message shows the same.
  const kinds: Array<[FailureKind, string, string, string, boolean]> = [
    // kind, text, category, message, showSupportCta
    ['key-refused', 'Groq API Error (401 Unauthorized): Invalid API Key', 'auth', KEY_REFUSED_MESSAGE, false],
    ['key-refused', 'Key validation failed: OpenAI API Error (403 Forbidden): no', 'auth', KEY_REFUSED_MESSAGE, false],
    ['key-refused', 'the provider would not take this key', 'auth', KEY_REFUSED_MESSAGE, false],
    ['session-expired', 'Please sign in once more.', 'auth', CATEGORY_MESSAGES.auth, false],
    ['rate-limited', 'Slow down.', 'rate_limit', CATEGORY_MESSAGES.rate_limit, false],
    ['network-down', 'No way through.', 'network', CATEGORY_MESSAGES.network, true],
    ['service-down', 'Our side broke; rate limit 401', 'server', CATEGORY_MESSAGES.server, true],
    ['unexplained', 'Oops.', 'unknown', CATEGORY_MESSAGES.unknown, true],
    ['no-answer', 'Nothing came back.', 'server', NO_ANSWER_MESSAGE, false],
  ];
  it.each(kinds)('a failure of kind %s: %s', (kind, text, category, message, cta) => {
    expect(classifyError(new CommandFailure(text, kind))).toEqual({ category, message, showSupportCta: cta });
  });

  it('reads the words of an own-key refusal that names no kind as any outside text', () => {
    expect(classifyError('Groq API Error (401 Unauthorized): Invalid API Key').message).toBe(CATEGORY_MESSAGES.auth);
    expect(classifyError(new CommandFailure('Refused (401): x', 'shortcut-refused')).message).toBe(CATEGORY_MESSAGES.auth);
  });

  it('cuts a long pass-through text to 159 units and an ellipsis', () => {
    const r = classifyError(long300);
    expect(r.category).toBe('server');
    expect(r.message).toBe(long300.slice(0, 159).trimEnd() + '…');
    expect(r.message.length).toBeLessThanOrEqual(160);
  });

  it('does not split a surrogate pair when cutting', () => {
    const text = 'a'.repeat(158) + '😀' + 'b'.repeat(10);
    expect(cutWithEllipsis(text, 160)).toBe('a'.repeat(158) + '…');
    expect(cutWithEllipsis('x'.repeat(160), 160)).toBe('x'.repeat(160));
  });

  it('a value that cannot be serialised falls back to its string form', () => {
    const cyclic: Record<string, unknown> = { name: 'loop' };
    cyclic.self = cyclic;
    expect(classifyError(cyclic).message).toBe('[object Object]');
    expect(classifyError(10n).message).toBe('10');
  });

  it('appends the support hint only where it belongs', () => {
    expect(classifiedText(classifyError('HTTP 503'))).toBe(CATEGORY_MESSAGES.server + supportHint);
    expect(classifiedText(classifyError('401'))).toBe(CATEGORY_MESSAGES.auth);
    expect(supportHint.startsWith(' ')).toBe(true);
  });
});

describe('short provider keys', () => {
  it.each(['Groq API Error (400 Bad Request): key gsk_abcdef123 bad', 'model said AIzaSyShortKey1 is wrong'])(
    'are never shown: %s',
    (text) => {
      expect(classifyError(text).message).toBe(CATEGORY_MESSAGES.unknown);
    },
  );
});

describe('redactLogText', () => {
  const token = 'A'.repeat(20) + '_-' + 'z9'.repeat(10);
  const cases: Array<[string, string]> = [
    ['Authorization: Bearer abc.def', 'Authorization: Bearer [redacted]'],
    ['api_key=XYZ123', 'api_key=[redacted]'],
    ['see https://example.com/x?y=1 now', 'see [url] now'],
    ['HTTP://UPPER.example/path', '[url]'],
    ['apiKey: secret rest', 'apiKey: [redacted] rest'],
    ['API-KEY = s3cr3t', 'API-KEY = [redacted]'],
    ['bearer\ttok', 'bearer\t[redacted]'],
    ['token eyJhbGciOiJIUzI1NiJ9.e30.sig-x end', 'token [jwt] end'],
    [`raw ${token} tail`, 'raw [token] tail'],
    ['short abc123 stays', 'short abc123 stays'],
    ['Invalid key sk-proj-abc123XYZ refused', 'Invalid key [redacted] refused'],
    ['keys sk-or-v1-0a1b2c, gsk_short123 and AIzaSyA1b2', 'keys [redacted], [redacted] and [redacted]'],
    ['desk-top task-force stays', 'desk-top task-force stays'],
    ['two http://a and https://b', 'two [url] and [url]'],
  ];
  it.each(cases)('%s', (input, expected) => {
    expect(redactLogText(input)).toBe(expected);
  });
});

describe('withoutSecretRuns', () => {
  const key = 'a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6';
  it.each([
    ['the key itself', `key ${key} refused`, 'key [redacted] refused'],
    ['the first 28 and a mask', `key ${key.slice(0, 28)}****`, 'key [redacted]****'],
    ['upper-cased', `key ${key.toUpperCase()}.`, 'key [redacted].'],
    ['its last 8', `ends ${key.slice(-8)}`, 'ends [redacted]'],
    ['its last 7 stay', `ends ${key.slice(-7)}`, `ends ${key.slice(-7)}`],
    ['overlapping runs are one cut', key.slice(0, 12) + key.slice(6, 18), '[redacted]'],
  ])('%s', (_n, text, shown) => {
    expect(withoutSecretRuns(text, [key])).toBe(shown);
  });

  it('cuts a short secret whole, ignores one under four, and never halves a character', () => {
    expect(withoutSecretRuns('Guest and guest', ['guest'])).toBe('[redacted] and [redacted]');
    expect(withoutSecretRuns('a abc', ['abc'])).toBe('a abc');
    expect(withoutSecretRuns('<abcdefg\u{1F600}>', ['abcdefg\u{1F601}'])).toBe('<[redacted]>');
  });
});

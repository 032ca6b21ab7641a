// Redaction of diagnostics, apart from the error classification so that every window's entry
// carries only this small part.
/** Provider keys are often shorter than 40 characters, but they have known prefixes
 * (sk-, sk-proj-, sk-or-, gsk_, AIza, xai-). */
export const PROVIDER_KEY_SHAPE = /(?<![A-Za-z0-9_-])(?:sk-|gsk_|AIza|xai-)[A-Za-z0-9_-]{6,}/g;

export function redactLogText(text: string): string {
  return text
    .replace(/https?:\/\/\S*/gi, '[url]')
    .replace(/(bearer\s+)\S+/gi, '$1[redacted]')
    .replace(/(api[_-]?key\s*[:=]?\s*)\S+/gi, '$1[redacted]')
    .replace(/(?<![A-Za-z0-9_])eyj[A-Za-z0-9_.-]*/gi, '[jwt]')
    .replace(PROVIDER_KEY_SHAPE, '[redacted]')
    .replace(/[A-Za-z0-9_-]{40,}/g, '[token]');
}

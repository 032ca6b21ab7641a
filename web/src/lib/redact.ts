// Redaction of diagnostics, apart from the error classification so that every window's entry
// carries only this small part.
export function redact_log_text(text: string): string {
  return text
    .replace(/https?:\/\/\S*/gi, '[url]')
    .replace(/(bearer\s+)\S+/gi, '$1[redacted]')
    .replace(/(api[_-]?key\s*[:=]?\s*)\S+/gi, '$1[redacted]')
    .replace(/(?<![A-Za-z0-9_])eyj[A-Za-z0-9_.-]*/gi, '[jwt]')
    .replace(/[A-Za-z0-9_-]{40,}/g, '[token]');
}

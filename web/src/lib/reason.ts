// The text of a failure, for a toast or a log line: the core's command errors arrive as plain
// strings, the page's own as error objects; anything else says nothing usable.
export function reasonText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  const message = (reason as { message?: unknown } | null | undefined)?.message;
  return typeof message === 'string' ? message : 'Unknown';
}

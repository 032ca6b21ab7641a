const SAFE_SCHEME = /^(?:https?|ircs?|mailto|xmpp)$/i;

/**
 * Keeps an address whose scheme is safe or that is relative; anything else (javascript:, data:,
 * file:, vbscript: …) becomes the empty text. A colon after the first "/", "?" or "#" is part of
 * a relative address, not a scheme.
 */
export function safeUrl(url: string): string {
  const colon = url.indexOf(':');
  if (colon === -1) return url;
  for (const mark of ['/', '?', '#']) {
    const at = url.indexOf(mark);
    if (at !== -1 && at < colon) return url;
  }
  return SAFE_SCHEME.test(url.slice(0, colon)) ? url : '';
}

export function isWebUrl(url: string): boolean {
  return /^https?:\/\//i.test(url);
}

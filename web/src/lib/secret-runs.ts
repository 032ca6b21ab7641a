// Cutting a known secret out of a text, apart from the general redaction so that only the windows
// that hold own keys carry it.

// A run of a secret this long identifies it; a peer that masks the rest of a key, or
// upper-cases it, still quotes runs this long.
const SECRET_RUN = 8;
// Shorter "secrets" (placeholders) would shred the whole text.
const SHORTEST_SECRET = 4;
const foldAscii = (s: string) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
const isHigh = (u: number) => u >= 0xd800 && u <= 0xdbff;
const isLow = (u: number) => u >= 0xdc00 && u <= 0xdfff;

/**
 * The text with every run of 8 or more of a secret's characters (a shorter secret whole),
 * letter case ignored, replaced by "[redacted]". Each such run is the union of its windows of
 * exactly 8, so finding the text's windows among the secret's finds them all.
 */
export function withoutSecretRuns(text: string, secrets: Iterable<string>): string {
  const low = foldAscii(text);
  const cut: boolean[] = new Array(text.length).fill(false);
  for (const secret of secrets) {
    if (typeof secret !== 'string' || secret.length < SHORTEST_SECRET) continue;
    const key = foldAscii(secret);
    const run = Math.min(SECRET_RUN, key.length);
    const windows = new Set<string>();
    for (let i = 0; i + run <= key.length; i++) windows.add(key.slice(i, i + run));
    for (let i = 0; i + run <= low.length; i++) if (windows.has(low.slice(i, i + run))) cut.fill(true, i, i + run);
  }
  // Whole characters only: half of a surrogate pair goes with the other half.
  for (let i = 1; i < text.length; i++) {
    if (cut[i] && !cut[i - 1] && isLow(text.charCodeAt(i)) && isHigh(text.charCodeAt(i - 1))) cut[i - 1] = true;
    if (cut[i - 1] && !cut[i] && isHigh(text.charCodeAt(i - 1)) && isLow(text.charCodeAt(i))) cut[i] = true;
  }
  let out = '';
  for (let i = 0; i < text.length; i++) {
    if (!cut[i]) out += text[i];
    else if (i === 0 || !cut[i - 1]) out += '[redacted]';
  }
  return out;
}

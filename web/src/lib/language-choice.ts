// The rules that keep a translation from going into its own language, shared by the translator
// and the settings page.

/** Equal once trimmed and lower-cased. */
export const sameLanguage = (a: unknown, b: unknown) =>
  typeof a === 'string' && typeof b === 'string' && a.trim().toLowerCase() === b.trim().toLowerCase();

/** A target that differs from lang: the recent ones first, then a fixed list, then German. */
export function pickOtherLanguage(lang: string, recent: readonly string[]): string {
  return [...recent, 'English', 'French', 'English', 'Spanish'].find((l) => !sameLanguage(l, lang)) ?? 'German';
}

/** The target a choice saves, and the note shown when the choice equalled a fixed source. */
export function chooseTarget(chosen: string, sourceLang: string, recent: readonly string[]): { lang: string; toast: string | null } {
  if (sourceLang !== 'Auto' && sameLanguage(sourceLang, chosen)) {
    const other = pickOtherLanguage(chosen, recent);
    return { lang: other, toast: sameLanguageNote(chosen, other) };
  }
  return { lang: chosen, toast: null };
}

export const sameLanguageNote = (chosen: string, other: string) => `Can't translate ${chosen} to itself — switched target to ${other} instead.`;

// How much of one reply is put on screen. Laying out megabytes of text stalls the window for
// seconds on every resize; the whole reply stays stored and copyable.
export const SHOWN_BUDGET = 64_000;

/** The part of a reply shown, cut before SHOWN_BUDGET without splitting a character, and the count left out. */
export function shownPart(text: string, budget = SHOWN_BUDGET): { shown: string; left: number } {
  if (text.length <= budget) return { shown: text, left: 0 };
  let cut = budget;
  const code = text.charCodeAt(cut - 1);
  if (code >= 0xd800 && code <= 0xdbff) cut--;
  return { shown: text.slice(0, cut), left: text.length - cut };
}

export const leftOutNote = (left: number) => `… ${left.toLocaleString('en-US')} more characters not shown`;

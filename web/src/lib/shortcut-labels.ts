// The three global shortcuts and the names the settings give them, apart from their status so
// that code every window loads can name them without the status module.
export type ShortcutId = 'summon' | 'snipe' | 'translateScreen';

/** The shortcuts in the order the core registers them, with the names the settings give them. */
export const SHORTCUTS: ReadonlyArray<{ id: ShortcutId; label: string }> = [
  { id: 'summon', label: 'Summon Ghost' },
  { id: 'snipe', label: 'Screen Snipe' },
  { id: 'translateScreen', label: 'Translate Screen' },
];

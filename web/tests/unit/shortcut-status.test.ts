import { describe, expect, it } from 'vitest';
import { refusedShortcutsText } from '../../src/services/shortcut-status';

describe('refusedShortcutsText', () => {
  const HELD = 'Ctrl+Alt+S is already used by another program.';
  const X11_ONLY = 'On this Wayland desktop the shortcuts reach Qarn only while an X11 window has the focus.';

  it('names every shortcut that does not work, and a reason they share once', () => {
    const cases = [
      { status: { summon: null, snipe: null, translateScreen: null }, text: null },
      {
        status: { summon: null, snipe: { shortcut: 'Ctrl+Alt+S', error: HELD }, translateScreen: null },
        text: `Shortcut not working: Screen Snipe (Ctrl+Alt+S): ${HELD}`,
      },
      {
        status: {
          summon: { shortcut: 'Ctrl+Alt+Z', error: X11_ONLY },
          snipe: { shortcut: 'Ctrl+Alt+S', error: HELD },
          translateScreen: { shortcut: 'Ctrl+Alt+T', error: X11_ONLY },
        },
        text: `Shortcut not working: Summon Ghost (Ctrl+Alt+Z), Translate Screen (Ctrl+Alt+T): ${X11_ONLY}; Screen Snipe (Ctrl+Alt+S): ${HELD}`,
      },
    ];
    for (const c of cases) expect(refusedShortcutsText(c.status)).toBe(c.text);
  });
});

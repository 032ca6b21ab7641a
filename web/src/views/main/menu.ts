// The view's own context menu, drawn by the flyout: cut, copy and paste, a look-up of the
// selected phrase, and the way to the settings.
import { invoke } from '../../bridge';
import { classifyError, redactLogText, supportHint } from '../../lib/errors';
import { openFlyout } from '../../services/flyout';
import { reasonText } from '../../lib/reason';
import { addToast } from '../../store/app-store';
import { contextMenuItems, menuHeight, wordCount } from './logic';
import type { TranslatorState } from './state';

/** What a right click found: where it was and what was selected there. */
export interface MenuRequest {
  clientX: number;
  clientY: number;
  zone: string;
  surface: string;
  selected: string;
  /** The selection's range inside the input box, when it lies there. */
  range: [number, number] | null;
}

export function menuActions(s: TranslatorState, lookupSelection: (selected: string) => Promise<void>) {
  // The web view offers the page no clipboard reading; the core reads it for us.
  async function paste() {
    try {
      const clip = await invoke<string>('grab_selection');
      if (typeof clip === 'string' && clip !== '') s.inputText.value += clip;
    } catch (err) {
      console.error('Paste failed:', redactLogText(reasonText(err)));
      const c = classifyError(err);
      addToast(c.message + (c.showSupportCta ? supportHint : ''), 'error');
    }
  }

  async function openMenu(at: MenuRequest) {
    const { zone, surface, selected, range } = at;
    const has = selected.trim() !== '';
    const items = contextMenuItems(zone, surface, has, wordCount(selected));
    let action: unknown;
    try {
      action = await openFlyout({ clientX: at.clientX, clientY: at.clientY, width: 170, height: menuHeight(items.length + 1) }, { kind: 'menu', items, showSettings: true });
    } catch (err) {
      console.error('Context menu failed:', err);
      return;
    }
    if (!s.req.alive) return;
    if (action === 'copy') navigator.clipboard?.writeText(has ? selected : s.translation.value).catch(() => undefined);
    else if (action === 'paste') await paste();
    else if (action === 'cut' && range) {
      const [a, b] = range;
      navigator.clipboard?.writeText(selected).catch(() => undefined);
      const t = s.inputText.value;
      s.inputText.value = t.slice(0, a) + t.slice(b);
    } else if (action === 'insight' && zone === 'result') void lookupSelection(selected);
    else if (action === 'settings') invoke('open_settings').catch(() => undefined);
  }

  return { openMenu };
}

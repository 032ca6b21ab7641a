// The settings window's own state and the actions that change it: the version shown, the saved
// badge, the acceleration the window opened with (for the restart banner), the restart, and the
// start-with-the-system switch. The settings themselves live in the store; the components draw
// these signals and the store's, and hand clicks to the actions.
import { signal } from '@preact/signals';
import { invoke } from '../../bridge';
import { chooseTarget } from '../../lib/language-choice';
import { reasonText } from '../../lib/reason';
import { setHardwareAcceleration, setTargetLang } from '../../store/actions';
import { addToast, store } from '../../store/app-store';
import { initSettings } from '../../store/settings-loader';

export const SAVED_BADGE_MS = 2000;

export function createSettingsView() {
  const version = signal('0.1.0');
  const savedBadge = signal(false);
  /** The acceleration when it was first changed here: the banner shows while it differs. */
  const baseline = signal<boolean | null>(null);
  const restarting = signal(false);
  const autostart = { on: signal(false), busy: signal(true) };
  let alive = true;

  /** Loads what the window shows; the returned function ends the view. */
  function start(): () => void {
    alive = true;
    void initSettings();
    invoke<string>('plugin:app|version').then(
      (v) => alive && typeof v === 'string' && (version.value = v),
      () => undefined,
    );
    invoke<boolean>('plugin:autostart|is_enabled').then(
      (v) => {
        if (!alive) return;
        autostart.on.value = v === true;
        autostart.busy.value = false;
      },
      () => alive && (autostart.busy.value = false),
    );
    return () => {
      alive = false;
    };
  }

  function chooseTargetLang(chosen: string): void {
    const { lang, toast } = chooseTarget(chosen, store.sourceLang.value, store.recentTargetLangs.value);
    if (toast) addToast(toast, 'info');
    void setTargetLang(lang);
    // Each choice starts its own timer and none is cancelled: a second choice does not extend
    // the badge, which goes 2 s after the first.
    savedBadge.value = true;
    setTimeout(() => (savedBadge.value = false), SAVED_BADGE_MS);
  }

  function toggleAcceleration(): void {
    const current = store.hardwareAcceleration.value;
    if (baseline.value === null) baseline.value = current;
    void setHardwareAcceleration(!current);
  }

  async function restart(): Promise<void> {
    restarting.value = true;
    try {
      await invoke('restart_app');
    } catch (err) {
      addToast('Restart failed: ' + reasonText(err), 'error');
    }
    restarting.value = false;
  }

  async function toggleAutostart(): Promise<void> {
    if (autostart.busy.value) return;
    autostart.busy.value = true;
    try {
      if (autostart.on.value) {
        await invoke('plugin:autostart|disable');
        addToast('Startup launch disabled', 'info');
      } else {
        await invoke('plugin:autostart|enable');
        addToast('Startup launch enabled', 'success');
      }
      autostart.on.value = (await invoke<boolean>('plugin:autostart|is_enabled')) === true;
    } catch (err) {
      console.error('Autostart toggle failed', reasonText(err));
      addToast('Startup config failed', 'error');
    }
    autostart.busy.value = false;
  }

  return { version, savedBadge, baseline, restarting, autostart, start, chooseTargetLang, toggleAcceleration, restart, toggleAutostart };
}

export type SettingsModel = ReturnType<typeof createSettingsView>;

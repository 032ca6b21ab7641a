// The choice's buttons and the running overlay's Retry and Quit: which capture the core runs,
// and leaving the overlay.
import { batch } from '@preact/signals';
import { invoke } from '../../bridge';
import { hasBackendConfig } from '../../services/ai';
import { reasonText } from '../../lib/reason';
import type { ZoneRect } from '../../lib/zone';
import { enableShortcuts } from '../../store/shortcuts';
import { cancelQueue, type OverlayState } from './state';

export const NO_BACKEND_TEXT =
  'Screen translation needs the hosted backend; your own API key does not apply to it. To set one up, see "Pointing a build at a hosted backend" in the README.';

export function captureActions(s: OverlayState) {
  const captureFailed = (err: unknown) =>
    batch(() => {
      s.scanError.value = reasonText(err);
      s.done.value = true;
    });

  // The translations go through the hosted backend only: without one, say so before anything is
  // captured rather than capture, recognise and fail.
  function needsBackend(): boolean {
    if (hasBackendConfig()) return false;
    batch(() => {
      s.mode.value = 'running';
      s.scanError.value = NO_BACKEND_TEXT;
      s.done.value = true;
    });
    return true;
  }

  function chooseZone() {
    if (needsBackend()) return;
    s.mode.value = 'selecting';
  }
  function wholeScreen() {
    if (needsBackend()) return;
    s.run.lastZone = null;
    s.mode.value = 'running';
    invoke('process_screen_translate').catch(captureFailed);
  }
  function snipe() {
    invoke('choose_snipe_capture').catch((err) => console.error('choose_snipe_capture failed:', err));
  }
  function zoneChosen(zone: ZoneRect) {
    if (needsBackend()) return;
    s.run.lastZone = zone;
    s.mode.value = 'running';
    invoke('process_screen_translate_zone', { ...zone }).catch(captureFailed);
  }
  function retry() {
    cancelQueue(s);
    if (needsBackend()) return;
    const zone = s.run.lastZone;
    const p = zone ? invoke('process_screen_translate_zone', { ...zone }) : invoke('process_screen_translate');
    p.catch(captureFailed);
  }
  async function quit() {
    cancelQueue(s);
    await enableShortcuts();
    await invoke('close_window');
  }
  function escape() {
    if (s.mode.value === 'selecting') s.mode.value = 'choice';
    else void quit();
  }

  return { chooseZone, wholeScreen, snipe, zoneChosen, retry, quit, escape };
}

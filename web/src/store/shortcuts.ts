import { invoke } from '../bridge';

// The global shortcuts go while an overlay or the recorder has the keyboard; a failure is only
// logged, so leaving a window never waits on it.
export async function disableShortcuts(): Promise<void> {
  try {
    await invoke('clear_shortcuts');
  } catch (err) {
    console.error('Could not disable shortcuts', err);
  }
}

export async function enableShortcuts(): Promise<void> {
  try {
    await invoke('enable_shortcuts');
  } catch (err) {
    console.error('Could not enable shortcuts', err);
  }
}

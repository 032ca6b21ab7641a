// The updater and process plug-ins as this view uses them.
import { invoke, listen } from '../../bridge';
import type { DownloadEvent, UpdateInfo } from './logic';

export const DOWNLOAD_EVENT = 'updater://download';

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

/** The offered update, or null when the feed names no newer version. */
export async function checkUpdate(): Promise<UpdateInfo | null> {
  const found = await invoke<unknown>('plugin:updater|check');
  if (!found || typeof found !== 'object' || typeof (found as UpdateInfo).version !== 'string') return null;
  return found as UpdateInfo;
}

/** Downloads, verifies and installs the update; progress reports go to onEvent meanwhile. */
export async function downloadAndInstall(update: UpdateInfo, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const unlisten = await listen<DownloadEvent>(DOWNLOAD_EVENT, (e) => {
    if (e.payload && typeof e.payload === 'object') onEvent(e.payload);
  });
  try {
    await invoke('plugin:updater|download_and_install', { version: update.version });
  } finally {
    unlisten();
  }
}

export function relaunch(): Promise<unknown> {
  return invoke('plugin:process|restart');
}

// The updater view's state and its runs: the check, the download with its progress, the restart.
import { batch, signal } from '@preact/signals';
import { applyDownloadEvent, isBusy, updateErrorText, type DownloadEvent, type Progress, type UpdateInfo, type UpdaterState } from './logic';
import * as api from './updater-api';

export interface UpdaterDeps {
  appVersion: () => Promise<string>;
  checkUpdate: () => Promise<UpdateInfo | null>;
  downloadAndInstall: (update: UpdateInfo, onEvent: (e: DownloadEvent) => void) => Promise<void>;
  relaunch: () => Promise<unknown>;
  wait: (ms: number) => Promise<void>;
}

const realDeps: UpdaterDeps = {
  ...api,
  wait: (ms) => new Promise((ok) => setTimeout(ok, ms)),
};

const NO_PROGRESS: Progress = { percent: 0, downloaded: 0, total: 0 };

export function createUpdater(deps: UpdaterDeps = realDeps) {
  const state = signal<UpdaterState>('checking');
  const update = signal<UpdateInfo | null>(null);
  const progress = signal<Progress>(NO_PROGRESS);
  const errorText = signal('');
  const currentVersion = signal('');
  // Only the newest check's answer is applied.
  let checkRun = 0;

  const failWith = (failure: unknown) =>
    batch(() => {
      errorText.value = updateErrorText(failure);
      state.value = 'error';
    });

  async function check(): Promise<void> {
    // A download under way is left to finish: a second check would only hide its progress.
    if (isBusy(state.value)) return;
    const run = ++checkRun;
    batch(() => {
      state.value = 'checking';
      update.value = null;
      progress.value = NO_PROGRESS;
      errorText.value = '';
    });
    try {
      const found = await deps.checkUpdate();
      if (run !== checkRun || isBusy(state.value)) return;
      batch(() => {
        update.value = found;
        state.value = found ? 'ready' : 'upToDate';
      });
    } catch (err) {
      if (run === checkRun && !isBusy(state.value)) failWith(err);
    }
  }

  async function install(): Promise<void> {
    const offered = update.value;
    if (!offered || state.value !== 'ready') return;
    batch(() => {
      state.value = 'downloading';
      progress.value = NO_PROGRESS;
    });
    try {
      await deps.downloadAndInstall(offered, (e) => {
        progress.value = applyDownloadEvent(progress.value, e);
      });
      state.value = 'installing';
      await deps.wait(800);
      state.value = 'relaunching';
      await deps.wait(500);
      await deps.relaunch();
    } catch (err) {
      failWith(err);
    }
  }

  async function start(): Promise<void> {
    deps.appVersion().then(
      (v) => (currentVersion.value = typeof v === 'string' ? v : ''),
      () => undefined,
    );
    await check();
  }

  return { state, update, progress, errorText, currentVersion, check, install, start };
}

export type Updater = ReturnType<typeof createUpdater>;

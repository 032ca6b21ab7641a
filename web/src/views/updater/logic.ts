import { failureKind, type FailureKind } from '../../lib/failure';

// The updater view's decisions, apart from its drawing: texts by state, the size form, the
// mapping of failures to what the user reads by their kind, and the arithmetic of progress reports.

export type UpdaterState = 'checking' | 'ready' | 'downloading' | 'installing' | 'relaunching' | 'upToDate' | 'error';

export interface UpdateInfo {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

/** The plug-in's progress reports, as the core sends them with "updater://download". */
export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export interface Progress {
  percent: number;
  downloaded: number;
  total: number;
}

export const isBusy = (state: UpdaterState): boolean =>
  state === 'downloading' || state === 'installing' || state === 'relaunching';

export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 B';
  const mb = bytes / 1_048_576;
  if (mb >= 1) return `${mb.toFixed(1)} MB`;
  return `${Math.round(bytes / 1024)} KB`;
}

// What a failure of each kind shows, in their order of precedence.
const KIND_TEXTS: ReadonlyArray<[FailureKind, string]> = [
  ['network-down', 'Network error. Check your connection and try again.'],
  ['access-denied', 'Update server access denied. Try again later.'],
  ['not-found', 'Update file not found on server. Try again later.'],
  ['bad-signature', 'Update signature verification failed. Contact support.'],
  ['malformed-manifest', 'Update manifest is malformed. Try again later.'],
];

const SHOWN_LIMIT = 120;

/** What the user reads for a failed check, download or install: the text of its kind, else its own words, cut. */
export function updateErrorText(failure: unknown): string {
  const kind = failureKind(failure);
  for (const [named, shown] of KIND_TEXTS) if (kind === named) return shown;
  const text = failureText(failure);
  return text.length > SHOWN_LIMIT ? `${text.slice(0, SHOWN_LIMIT)}…` : text;
}

function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

/** The next progress after one report of the plug-in. */
export function applyDownloadEvent(p: Progress, e: DownloadEvent): Progress {
  switch (e.event) {
    case 'Started': {
      const length = e.data?.contentLength;
      return { ...p, total: typeof length === 'number' && length > 0 ? length : 0 };
    }
    case 'Progress': {
      const downloaded = p.downloaded + (Number.isFinite(e.data?.chunkLength) ? e.data.chunkLength : 0);
      // Halves round upwards; without an announced length the percentage waits for the end.
      const percent = p.total > 0 ? Math.min(100, Math.round((downloaded / p.total) * 100)) : p.percent;
      return { ...p, downloaded, percent };
    }
    case 'Finished':
      return { ...p, percent: 100 };
    default:
      return p;
  }
}

export function titleFor(state: UpdaterState): string {
  switch (state) {
    case 'checking':
      return 'Checking for updates…';
    case 'ready':
      return 'New Discovery Ready';
    case 'downloading':
    case 'installing':
      return 'Updating Qarn';
    case 'relaunching':
      return 'Almost there!';
    case 'upToDate':
      return "You're up to date";
    case 'error':
      return 'Update Failed';
  }
}

export function lineFor(state: UpdaterState, update: UpdateInfo | null, currentVersion: string, errorText: string): string {
  switch (state) {
    case 'checking':
      return 'Please wait…';
    case 'ready':
      return update ? `Version v${update.version} · Ready to install` : 'New version available';
    case 'downloading':
      return 'Downloading update…';
    case 'installing':
      return 'Installing update…';
    case 'relaunching':
      return 'Relaunching Qarn…';
    case 'upToDate':
      return currentVersion ? `v${currentVersion} is the latest version.` : 'Qarn is already at the latest version.';
    case 'error':
      return errorText || 'An unknown error occurred.';
  }
}

/** The left text under the progress bar. */
export function progressCaption(state: UpdaterState, p: Progress): string {
  if (state === 'installing') return 'Finalizing…';
  if (state === 'relaunching') return 'Restarting…';
  return `${formatBytes(p.downloaded)} / ${formatBytes(p.total)}`;
}

export const progressPercentText = (state: UpdaterState, p: Progress): string =>
  state === 'downloading' ? `${p.percent}%` : '100%';

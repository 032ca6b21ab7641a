// The screen-translate overlay's state and its runs, put together from one module per concern:
// the captures (capture.ts), the core's events (events.ts) and the batched translations
// (translate.ts), all working on the one record of state.ts.
import { captureActions } from './capture';
import { eventActions } from './events';
import { createOverlayState } from './state';
import { translationActions } from './translate';

export { NO_BACKEND_TEXT } from './capture';
export { GUARD_DELAY_MS, GUARD_TEXT, QUEUE_DELAY_MS } from './events';
export { DONE_FLASH_MS, type CaptureRect, type Mode } from './state';

export function createOverlay() {
  const s = createOverlayState();
  // What a run keeps beside the signals stays inside the model.
  const { run: _run, ...signals } = s;
  const translation = translationActions(s);
  return {
    ...signals,
    ...captureActions(s),
    ...eventActions(s, translation),
    changeLanguage: translation.changeLanguage,
  };
}

export type Overlay = ReturnType<typeof createOverlay>;

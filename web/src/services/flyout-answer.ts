// The flyout window's side: answering a request and hiding the flyout. Apart from the opener's
// side so the flyout window does not carry what only openers need.
import { emit, invoke } from '../bridge';

export function closeFlyout(): Promise<unknown> {
  return invoke('hide_flyout');
}

export async function answerFlyout(reqId: unknown, value: unknown): Promise<void> {
  await emit('flyout-select', { reqId, value });
  await closeFlyout();
}

// The support submitter: the fatal panel of any window sends its report through the account
// part of the store, loaded only when a report is sent.
import type { FeedbackRequest } from '../store/support';

export type { FeedbackRequest };

export function submitFeedback(request: FeedbackRequest): Promise<void> {
  return import('../store/support').then((m) => m.submitOrThrow(request));
}

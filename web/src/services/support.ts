// The support submitter: the fatal panel of any window sends its report through the account
// part of the store, loaded only when a report is sent.
export interface FeedbackRequest {
  type: string;
  message: string;
  attachLogs: boolean;
}

export function submitFeedback(request: FeedbackRequest): Promise<void> {
  return import('../store/support').then((m) => m.submitOrThrow(request));
}

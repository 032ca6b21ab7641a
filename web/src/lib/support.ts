// The support submitter is provided by the account part of the store; until one is plugged in,
// reports cannot be sent and say so.
export interface FeedbackRequest {
  type: string;
  message: string;
  attachLogs: boolean;
}

type Submitter = (request: FeedbackRequest) => Promise<void>;

let submitter: Submitter | null = null;

export function setFeedbackSubmitter(next: Submitter | null): void {
  submitter = next;
}

export function submitFeedback(request: FeedbackRequest): Promise<void> {
  return submitter ? submitter(request) : Promise.reject(new Error('support is not configured'));
}

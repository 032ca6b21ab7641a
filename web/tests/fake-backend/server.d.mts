export interface FakeBackendRequest {
  method: string;
  path: string;
  query: string;
  apikey: boolean;
  bearerIsKey: boolean;
  caller: string | null;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  body: any;
}
export interface FakeBackend {
  url: string;
  port: number;
  key: string;
  state: {
    requests: FakeBackendRequest[];
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    feedback: any[];
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    synced: any[];
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    tickets: any[];
    logouts: number;
    mode: { profile: 'same' | 'other'; tokenLifetime: number; shortOnce: boolean; user: 'ada' | 'eve'; syncHang: boolean };
  };
  close(): Promise<void>;
}
export const USERS: Record<'ada' | 'eve', { id: string; email: string; user_metadata: { full_name: string; avatar_url: string } }>;
export function startFakeBackend(options?: { key?: string; port?: number }): Promise<FakeBackend>;

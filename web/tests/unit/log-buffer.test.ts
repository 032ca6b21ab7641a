import { beforeAll, describe, expect, it } from 'vitest';
import { LOG_BUFFER_KEY, installConsoleCapture, uiLogText } from '../../src/lib/log-buffer';

describe('console capture', () => {
  beforeAll(() => {
    localStorage.setItem(LOG_BUFFER_KEY, 'not json');
    installConsoleCapture();
  });

  it('starts empty from an unparsable stored buffer and redacts what it keeps', () => {
    expect(uiLogText()).toBe('');
    console.error('request to https://api.example/v1?key=abc failed', { status: 500 });
    console.warn(new Error('Bearer secret-token rejected'));
    const stored = JSON.parse(localStorage.getItem(LOG_BUFFER_KEY)!);
    expect(stored.map((e: { level: string }) => e.level)).toEqual(['error', 'warn']);
    expect(stored[0].message).toBe('request to [url] failed {"status":500}');
    expect(stored[1].message.startsWith('Bearer [redacted] rejected\n')).toBe(true);
    expect(localStorage.getItem(LOG_BUFFER_KEY)).not.toContain('secret-token');
    expect(stored[0].timestamp).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it('records an unhandled rejection from its reason', () => {
    const event = new Event('unhandledrejection') as Event & { reason?: unknown };
    event.reason = new Error('lost key api_key=abc123');
    window.dispatchEvent(event);
    const stored = JSON.parse(localStorage.getItem(LOG_BUFFER_KEY)!);
    const last = stored[stored.length - 1];
    expect(last.level).toBe('unhandledrejection');
    expect(last.message.startsWith('lost key api_key=[redacted]\n')).toBe(true);
  });

  it('keeps the newest 200 entries, one text line each', () => {
    for (let i = 0; i < 250; i++) console.warn(`line ${i}`);
    const stored = JSON.parse(localStorage.getItem(LOG_BUFFER_KEY)!);
    expect(stored).toHaveLength(200);
    expect(stored[0].message).toBe('line 50');
    const lines = uiLogText().split('\n');
    expect(lines).toHaveLength(200);
    expect(lines[199]).toMatch(/^\[\d{4}-[^\]]+Z\] WARN: line 249$/);
  });
});

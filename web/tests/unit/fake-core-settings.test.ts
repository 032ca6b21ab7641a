// The fake core restates the core's settings table (keys, defaults, getters, setters and their
// events); this ties the two together through the command harness's dump of the real table.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import '../fake-core/fake-core.js';

interface SettingRow {
  key: string;
  get: string;
  save: string;
  arg: string;
  default: unknown;
  event: string | null;
}

// CTest passes the harness it built; a plain run finds the test build's.
function harnessPath(): string {
  const path = process.env.QARN_HARNESS || resolve(__dirname, '../../../build/test/tools/qarn-harness');
  if (!existsSync(path)) throw new Error(`no command harness at ${path}: build it, or set QARN_HARNESS`);
  return path;
}

function harness(args: string[], input = ''): unknown[] {
  const out = execFileSync(harnessPath(), args, { input, encoding: 'utf8' });
  return out
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line));
}

describe("the fake core's settings", () => {
  const rows = harness(['--settings']) as SettingRow[];
  const fake = globalThis.QarnFakeCore;

  it('has every setting of the core, with its default', () => {
    expect(rows.length).toBeGreaterThan(0);
    const fakeDefaults = Object.fromEntries(rows.map((r) => [r.key, fake.SETTING_DEFAULTS[r.key]]));
    expect(fakeDefaults).toEqual(Object.fromEntries(rows.map((r) => [r.key, r.default])));
  });

  it('answers the getters and setters the core has, and only those', () => {
    expect(fake.GETTERS).toEqual(Object.fromEntries(rows.map((r) => [r.get, r.key])));
    expect(fake.SETTERS).toEqual(Object.fromEntries(rows.map((r) => [r.save, [r.key, r.arg, r.event]])));
  });

  it('keeps the cached user apart, with the defaults the core answers', () => {
    const data = mkdtempSync(join(tmpdir(), 'qarn-fake-core-'));
    try {
      const [line] = harness(['--data-dir', data], '{"cmd":"get_cached_user"}\n') as Array<{ answer: Record<string, string> }>;
      const user = line.answer;
      const extra = Object.keys(fake.SETTING_DEFAULTS).filter((k) => !rows.some((r) => r.key === k));
      expect(Object.fromEntries(extra.map((k) => [k, fake.SETTING_DEFAULTS[k]]))).toEqual({
        cached_user_name: user.name,
        cached_user_avatar: user.avatar,
        cached_user_email: user.email,
      });
    } finally {
      rmSync(data, { recursive: true, force: true });
    }
  }, 120_000); // a sanitizer build of the harness starts slowly on a busy machine
});

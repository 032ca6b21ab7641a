// @vitest-environment node
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, sep } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
// @ts-expect-error plain JavaScript build script
import { buildTable, renderCpp, renderManifest } from '../../scripts/generate-assets.mjs';
import { readAssetTable, type AssetTable } from '../lib/asset-table-reader';

const WEB_DIR = join(__dirname, '..', '..');
const REPO_SRC = join(WEB_DIR, '..', 'src');
const STYLE = '__QARN_STYLE_NONCE__';

const sha = (b: Buffer) => `'sha256-${createHash('sha256').update(b).digest('base64')}'`;

/** Window size of a Brotli stream, from its first bits (RFC 7932, 9.1). */
function windowBits(stream: Buffer): number {
  const b = stream[0];
  if ((b & 1) === 0) return 16;
  const n = (b >> 1) & 7;
  if (n) return 17 + n;
  const m = (b >> 4) & 7;
  return m ? 8 + m : 17;
}

function checkScripts(table: AssetTable) {
  const scripts = table.entries.filter((e) => e.path.endsWith('.js'));
  expect(table.scriptHashes).toHaveLength(scripts.length);
  expect(new Set(table.scriptHashes)).toEqual(new Set(scripts.map((s) => sha(s.decoded))));
  for (const h of table.scriptHashes) expect(h).toMatch(/^'sha256-[A-Za-z0-9+/]{43}='$/);
  for (const e of table.entries) expect(windowBits(e.compressed)).toBe(22);
}

const gxx = (() => {
  try {
    execFileSync('g++', ['--version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

describe('the generated asset table', () => {
  let dir: string;
  let table: AssetTable;
  const binary = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 131 + 7) % 256));
  const files: Record<string, string | Buffer> = {
    'index.html':
      '<!doctype html><html><head><style>b{c:d}</style><script type="module" crossorigin src="/assets/index-AAAA1111.js"></script>' +
      '<script>window.x = "?\\\\1";</script></head><body></body></html>',
    'assets/index-AAAA1111.js': 'import "./view-BBBB2222.js"; console.log("a\\"b?\\\\07 \u00e9");',
    'assets/view-BBBB2222.js': 'export default 1;',
    'assets/index-CCCC3333.css': 'body{margin:0}',
    'images/logo.png': binary,
    'favicon.svg': '<svg xmlns="http://www.w3.org/2000/svg"/>',
    '.vite/manifest.json': '{}',
  };

  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'qarn-assets-'));
    for (const [name, body] of Object.entries(files)) {
      mkdirSync(join(dir, 'dist', name, '..'), { recursive: true });
      writeFileSync(join(dir, 'dist', name), body);
    }
    const built = buildTable(join(dir, 'dist'));
    writeFileSync(join(dir, 'assets.cpp'), renderCpp(built));
    writeFileSync(join(dir, 'manifest.json'), renderManifest(built));
    table = readAssetTable(join(dir, 'assets.cpp'));
  });

  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it('holds every served file under its absolute path, build bookkeeping left out', () => {
    expect(table.entries.map((e) => e.path)).toEqual([
      '/assets/index-AAAA1111.js',
      '/assets/index-CCCC3333.css',
      '/assets/view-BBBB2222.js',
      '/favicon.svg',
      '/images/logo.png',
      '/index.html',
    ]);
    for (const e of table.entries) {
      if (e.path === '/index.html') continue;
      expect(e.decoded.equals(Buffer.from(files[e.path.slice(1)]))).toBe(true);
    }
  });

  it('writes the style-nonce placeholder once on the inline style and hashes the inline script', () => {
    const page = table.entries.find((e) => e.path === '/index.html')!.decoded.toString('utf8');
    expect(page.split(STYLE)).toHaveLength(2);
    expect(page).toContain(`<style nonce="${STYLE}">b{c:d}</style>`);
    expect(table.pages).toEqual([{ path: '/index.html', hashes: [sha(Buffer.from('window.x = "?\\\\1";'))] }]);
  });

  it('lists each script hash of the decoded bytes, the entry module first', () => {
    checkScripts(table);
    expect(table.scriptHashes[0]).toBe(sha(Buffer.from(files['assets/index-AAAA1111.js'] as string)));
  });

  it('the manifest agrees with the table', () => {
    const manifest = JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8'));
    expect(manifest.entries.map((e: { path: string; compressedSize: number }) => [e.path, e.compressedSize])).toEqual(
      table.entries.map((e) => [e.path, e.compressed.length]),
    );
  });

  it.skipIf(!gxx)('compiles as C++ and reads back the same bytes and hashes', () => {
    const exe = join(dir, 'dump');
    execFileSync('g++', ['-std=c++2b', '-Wall', '-Wextra', '-Wpedantic', '-Werror', `-I${REPO_SRC}`, join(dir, 'assets.cpp'), join(WEB_DIR, 'tests', 'assets', 'dump_assets.cpp'), '-o', exe]);
    const dumped = JSON.parse(execFileSync(exe, { maxBuffer: 64 << 20 }).toString('utf8'));
    expect(dumped.entries.map((e: { path: string }) => e.path)).toEqual(table.entries.map((e) => e.path));
    dumped.entries.forEach((e: { hex: string }, i: number) => expect(Buffer.from(e.hex, 'hex').equals(table.entries[i].compressed)).toBe(true));
    expect(dumped.scriptHashes).toEqual(table.scriptHashes);
    expect(dumped.pages).toEqual(table.pages);
    expect(dumped.style).toBe(STYLE);
  }, 120_000);
});

const BUILD = process.env.QARN_WEB_BUILD;

describe.skipIf(!BUILD)('the table generated from the real build', () => {
  it('serves every built file and each script hash matches the served bytes', () => {
    const dist = join(BUILD!, 'dist');
    const table = readAssetTable(join(BUILD!, 'generated', 'assets.cpp'));
    const walk = (d: string): string[] =>
      readdirSync(d).flatMap((n) => (n.startsWith('.') ? [] : statSync(join(d, n)).isDirectory() ? walk(join(d, n)) : [join(d, n)]));
    const built = walk(dist).map((f) => '/' + relative(dist, f).split(sep).join('/')).sort();
    expect(table.entries.map((e) => e.path).sort()).toEqual(built);
    checkScripts(table);
    const page = table.entries.find((e) => e.path === '/index.html')!.decoded.toString('utf8');
    expect(page.split(STYLE)).toHaveLength(2);
    expect(table.pages).toEqual([{ path: '/index.html', hashes: [] }]);
    expect(page).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    // No script of the bundle may need 'unsafe-eval'.
    for (const e of table.entries.filter((x) => x.path.endsWith('.js'))) {
      expect(e.decoded.toString('utf8')).not.toMatch(/\beval\s*\(|new\s+Function\s*\(/);
    }
    expect(existsSync(join(dist, '.vite', 'manifest.json'))).toBe(true);
  });
});

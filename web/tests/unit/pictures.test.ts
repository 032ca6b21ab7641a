// The pictures the asset table serves, read back from the generated table the core compiles.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
// @ts-expect-error a plain build script without type declarations
import { ICONS, PICTURES, decodeRgbaPng } from '../../scripts/render-art.mjs';
import { readAssetTable } from '../lib/asset-table-reader';

const BUILD = process.env.QARN_WEB_BUILD ?? join(__dirname, '..', '..', 'test-output', 'build');
const TABLE = join(BUILD, 'generated', 'assets.cpp');

describe.runIf(existsSync(TABLE))('the pictures of the asset table', () => {
  const table = readAssetTable(TABLE);
  const byPath = new Map(table.entries.map((e) => [e.path, e.decoded]));

  const sizes: Array<[string, number, number]> = PICTURES.map((p: { path: string; width: number; height: number }) => [p.path, p.width, p.height]);
  it.each(sizes)(
    '%s is an RGBA PNG of %i x %i',
    (path, width, height) => {
      const png = byPath.get('/' + path);
      expect(png, path).toBeDefined();
      // The header: signature, then IHDR with width, height, 8-bit depth and colour type 6 (RGBA).
      expect(png!.subarray(0, 8).toString('latin1')).toBe('\x89PNG\r\n\x1a\n');
      expect([png!.readUInt32BE(16), png!.readUInt32BE(20), png![24], png![25]]).toEqual([width, height, 8, 6]);
    },
  );

  it('serves the page icon the page links to', () => {
    for (const i of ICONS) expect(byPath.get('/' + i.path)?.toString('utf8')).toContain('<svg');
    expect(byPath.get('/index.html')!.toString('utf8')).toContain('href="/favicon.svg"');
  });

  it('carries the 32 x 32 window and tray icon for the core', () => {
    // The decoder that turns the rendered icon into its RGBA rows, on a picture of the table.
    const small = decodeRgbaPng(byPath.get('/Qarn-2.png')!);
    expect([small.width, small.height, small.rgba.length]).toEqual([572, 194, 572 * 194 * 4]);
    expect(small.rgba.some((v: number, i: number) => i % 4 === 3 && v === 255)).toBe(true);
    const src = readFileSync(TABLE, 'latin1');
    expect(src).toMatch(/constexpr unsigned char kWindowIcon\[\] =/);
    expect(src).toContain('std::span<const unsigned char> window_icon_rgba() { return {kWindowIcon, sizeof(kWindowIcon) - 1}; }');
  });
});

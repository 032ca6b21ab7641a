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
      const img = decodeRgbaPng(png!);
      expect([img.width, img.height]).toEqual([width, height]);
      // Drawn, not empty: some pixels are opaque.
      let opaque = 0;
      for (let i = 3; i < img.rgba.length; i += 4 * 97) if (img.rgba[i] === 255) opaque++;
      expect(opaque).toBeGreaterThan(0);
    },
  );

  it('serves the page icon the page links to', () => {
    for (const i of ICONS) expect(byPath.get('/' + i.path)?.toString('utf8')).toContain('<svg');
    expect(byPath.get('/index.html')!.toString('utf8')).toContain('href="/favicon.svg"');
  });

  it('carries the 32 x 32 window and tray icon for the core', () => {
    const src = readFileSync(TABLE, 'latin1');
    expect(src).toMatch(/constexpr unsigned char kWindowIcon\[\] =/);
    expect(src).toContain('std::span<const unsigned char> window_icon_rgba() { return {kWindowIcon, sizeof(kWindowIcon) - 1}; }');
  });
});

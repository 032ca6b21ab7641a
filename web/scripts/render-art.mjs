#!/usr/bin/env node
// The program's pictures, drawn as SVG in web/art/ and rendered with rsvg-convert (librsvg2-bin)
// when the interface is built: the PNG images of the asset table, the page's icon, and the
// 32 x 32 RGBA window and tray icon that the core embeds.
//
//   node scripts/render-art.mjs --dist DIR [--window-icon FILE.rgba] [--png SIZE FILE.png]
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const ART_DIR = join(webDir, 'art');

/** What the asset table serves: path, source, pixel size and, where it differs, the part drawn. */
export const PICTURES = [
  { path: 'Qarn-1.png', src: 'qarn-logo.svg', width: 1835, height: 807 },
  { path: 'Qarn-2.png', src: 'qarn-logo.svg', width: 572, height: 194, viewBox: '0 92 1835 622' },
  { path: 'Qarn-3.png', src: 'qarn-night.svg', width: 2084, height: 2084 },
  { path: 'Qarn-4.png', src: 'qarn-icon.svg', width: 2084, height: 2084 },
  { path: 'Qarn-5.png', src: 'qarn-mono.svg', width: 2084, height: 2084 },
  { path: 'Qarn-6.png', src: 'qarn-banner.svg', width: 2381, height: 807 },
  { path: 'brenwick.png', src: 'brenwick.svg', width: 1920, height: 1920 },
];
export const ICONS = [
  { path: 'favicon.svg', src: 'qarn-icon.svg' },
  { path: 'qarn-template.svg', src: 'qarn-mono.svg' },
];

function render(src, width, height, viewBox) {
  let svg = readFileSync(join(ART_DIR, src), 'utf8');
  if (viewBox) svg = svg.replace(/viewBox="[^"]*"/, `viewBox="${viewBox}"`);
  return execFileSync('rsvg-convert', ['--width', String(width), '--height', String(height), '--format', 'png'], {
    input: svg,
    maxBuffer: 64 << 20,
  });
}

/** The RGBA rows of an 8-bit RGBA, non-interlaced PNG (what rsvg-convert writes). */
export function decodeRgbaPng(png) {
  let at = 8;
  let width = 0;
  let height = 0;
  const data = [];
  while (at < png.length) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[9] !== 6 || body[12] !== 0) throw new Error('expected an 8-bit RGBA PNG without interlace');
    } else if (type === 'IDAT') data.push(body);
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= 4 ? out[y * stride + x - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[y * stride + x] = v & 0xff;
    }
  }
  return { width, height, rgba: out };
}

export function renderArt(dist) {
  mkdirSync(dist, { recursive: true });
  for (const p of PICTURES) writeFileSync(join(dist, p.path), render(p.src, p.width, p.height, p.viewBox));
  for (const i of ICONS) copyFileSync(join(ART_DIR, i.src), join(dist, i.path));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const argv = process.argv.slice(2);
  const arg = (name) => {
    const i = argv.indexOf(name);
    return i === -1 ? undefined : argv[i + 1];
  };
  const dist = arg('--dist');
  if (dist) renderArt(resolve(dist));
  const iconFile = arg('--window-icon');
  if (iconFile) {
    const { rgba } = decodeRgbaPng(render('qarn-icon.svg', 32, 32));
    mkdirSync(dirname(resolve(iconFile)), { recursive: true });
    writeFileSync(resolve(iconFile), rgba);
  }
  const png = argv.indexOf('--png');
  if (png !== -1) {
    const size = Number(argv[png + 1]);
    const out = resolve(argv[png + 2]);
    mkdirSync(dirname(out), { recursive: true });
    writeFileSync(out, render('qarn-icon.svg', size, size));
  }
}

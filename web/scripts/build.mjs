#!/usr/bin/env node
// Builds the interface into a folder of its own and turns it into the asset table.
//   node scripts/build.mjs --dist DIR --cpp FILE.cpp [--manifest FILE.json]
// The folder is emptied first, so two builds must not share one.
import { execFileSync } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { renderArt } from './render-art.mjs';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const arg = (name) => {
  const i = argv.indexOf(name);
  return i === -1 ? undefined : argv[i + 1];
};
const dist = resolve(arg('--dist') ?? join(webDir, 'dist'));
const cpp = arg('--cpp');
const manifest = arg('--manifest');

const vite = join(webDir, 'node_modules', 'vite', 'bin', 'vite.js');
execFileSync(process.execPath, [vite, 'build', '--logLevel', 'warn', '--emptyOutDir', '--outDir', dist], {
  cwd: webDir,
  stdio: 'inherit',
});
// The pictures are rendered from their SVG sources into the built folder, beside the page.
renderArt(dist);
if (cpp) {
  const icon = resolve(cpp) + '.window-icon.rgba';
  execFileSync(process.execPath, [join(webDir, 'scripts', 'render-art.mjs'), '--window-icon', icon], { cwd: webDir, stdio: 'inherit' });
  const args = [join(webDir, 'scripts', 'generate-assets.mjs'), '--dist', dist, '--out', resolve(cpp), '--window-icon', icon];
  if (manifest) args.push('--manifest', resolve(manifest));
  execFileSync(process.execPath, args, { cwd: webDir, stdio: 'inherit' });
}

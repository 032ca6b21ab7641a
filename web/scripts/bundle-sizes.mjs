#!/usr/bin/env node
// Reports the Brotli size of what each window label loads (the entry, its shared chunks and the
// label's view chunk), all scripts together, and the style sheets, against the size targets.
//   node scripts/bundle-sizes.mjs [--dist DIR] [--check] [--markdown]
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { compress } from './generate-assets.mjs';

const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
const distArg = argv.indexOf('--dist');
const dist = resolve(distArg === -1 ? join(webDir, 'dist') : argv[distArg + 1]);
const check = argv.includes('--check');
const markdown = argv.includes('--markdown');

const KB = 1024;
const LABELS = ['main', 'settings', 'history', 'sniper', 'screen-translate', 'updater', 'flyout'];
// Windows that load their store also fetch the store loader chunk at start.
const STORE_LABELS = new Set(['main', 'settings', 'history']);
const STORE_LOADER = 'src/store/settings-loader.ts';
// main also fetches its start chunk at start.
const MAIN_START = 'src/app/window-start.ts';
// The sniper also asks where to centre its hint over several monitors.
const LABEL_TARGETS = { sniper: 15.5 * KB, flyout: 15 * KB, main: 45 * KB };
const ALL_SCRIPTS_TARGET = 90 * KB;
const STYLES_TARGET = 8 * KB;

const manifest = JSON.parse(readFileSync(join(dist, '.vite', 'manifest.json'), 'utf8'));
const sizeCache = new Map();
const brotliSize = (file) => {
  if (!sizeCache.has(file)) sizeCache.set(file, compress(file, readFileSync(join(dist, file))).length);
  return sizeCache.get(file);
};

function closure(key, seen = new Set()) {
  const chunk = manifest[key];
  if (!chunk || seen.has(chunk.file)) return seen;
  seen.add(chunk.file);
  for (const dep of chunk.imports ?? []) closure(dep, seen);
  return seen;
}

for (const key of [STORE_LOADER, MAIN_START]) {
  if (!manifest[key]) {
    console.error(`bundle-sizes: ${key} is not a chunk of this build`);
    process.exit(1);
  }
}
const entryKey = Object.keys(manifest).find((k) => manifest[k].isEntry);
const entryFiles = closure(entryKey);
const rows = LABELS.map((label) => {
  const viewKey = Object.keys(manifest).find((k) => k.startsWith(`src/views/${label}/`));
  const files = new Set(entryFiles);
  if (viewKey) closure(viewKey, files);
  if (STORE_LABELS.has(label)) closure(STORE_LOADER, files);
  if (label === 'main') closure(MAIN_START, files);
  const bytes = [...files].reduce((n, f) => n + brotliSize(f), 0);
  // Chunks the view fetches later (for main, the Markdown renderer when the insight pane first shows text).
  const later = new Set(files);
  for (const dyn of viewKey ? manifest[viewKey].dynamicImports ?? [] : []) closure(dyn, later);
  const laterBytes = [...later].reduce((n, f) => n + brotliSize(f), 0);
  return { name: `${label} scripts`, bytes, target: LABEL_TARGETS[label], laterBytes };
});
for (const r of [...rows]) {
  if (r.laterBytes > r.bytes) rows.splice(rows.indexOf(r) + 1, 0, { name: `${r.name} + later chunks`, bytes: r.laterBytes });
}

function walk(dir) {
  return readdirSync(dir).flatMap((n) => {
    if (n.startsWith('.')) return [];
    const full = join(dir, n);
    return statSync(full).isDirectory() ? walk(full).map((f) => `${n}/${f}`) : [n];
  });
}
const files = walk(dist);
const allScripts = files.filter((f) => f.endsWith('.js')).reduce((n, f) => n + brotliSize(f), 0);
const styles = files.filter((f) => f.endsWith('.css')).reduce((n, f) => n + brotliSize(f), 0);
rows.push({ name: 'all scripts', bytes: allScripts, target: ALL_SCRIPTS_TARGET });
rows.push({ name: 'styles', bytes: styles, target: STYLES_TARGET });

const kb = (n) => `${(n / KB).toFixed(1)} KB`;
let over = 0;
if (markdown) {
  console.log('| what | Brotli size | target |\n| --- | ---: | ---: |');
}
for (const r of rows) {
  const bad = r.target !== undefined && r.bytes > r.target;
  if (bad) over++;
  const target = r.target === undefined ? '—' : `≤ ${kb(r.target)}`;
  if (markdown) console.log(`| ${r.name} | ${kb(r.bytes)} | ${target} |`);
  else console.log(`${r.name.padEnd(26)} ${kb(r.bytes).padStart(9)}  ${target}${bad ? '  OVER' : ''}`);
}
if (check && over) {
  console.error(`bundle-sizes: ${over} figure(s) over target`);
  process.exit(1);
}

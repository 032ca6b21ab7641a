#!/usr/bin/env node
// Turns the built interface (a Vite output folder) into the core's asset table: a C++ source
// with every file as a Brotli stream, the scripts' policy hashes and the pages' inline hashes,
// plus a JSON manifest of the same for tests and the size report.
//
//   node scripts/generate-assets.mjs --dist DIR --out FILE.cpp [--manifest FILE.json]
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants as z } from 'node:zlib';

export const STYLE_NONCE_PLACEHOLDER = '__QARN_STYLE_NONCE__';
export const SCRIPT_NONCE_PLACEHOLDER = '__QARN_SCRIPT_NONCE__';

const TEXT_EXT = /\.(html|js|mjs|css|svg|json|txt)$/;

export function sha256Source(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

function walk(dir, base = dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    // Build bookkeeping such as .vite/manifest.json is not served.
    if (name.startsWith('.')) continue;
    const full = join(dir, name);
    if (statSync(full).isDirectory()) out.push(...walk(full, base));
    else out.push('/' + relative(base, full).split(sep).join('/'));
  }
  return out;
}

/** Adds the nonce placeholder to inline style elements and hashes inline scripts. */
export function preparePage(html) {
  const inlineHashes = [];
  let page = html.replace(/<style\b([^>]*)>/gi, (whole, attrs) =>
    /\bnonce\s*=/i.test(attrs) ? whole : `<style nonce="${STYLE_NONCE_PLACEHOLDER}"${attrs}>`,
  );
  for (const m of page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (/\bsrc\s*=/i.test(m[1])) continue;
    inlineHashes.push(sha256Source(Buffer.from(m[2], 'utf8')));
  }
  return { page, inlineHashes };
}

function entryScriptPath(html) {
  const m = html.match(/<script\b[^>]*type=["']module["'][^>]*\bsrc=["']([^"']+)["']/i);
  return m ? m[1] : null;
}

export function compress(path, bytes) {
  return brotliCompressSync(bytes, {
    params: {
      [z.BROTLI_PARAM_QUALITY]: 11,
      [z.BROTLI_PARAM_LGWIN]: 22,
      [z.BROTLI_PARAM_MODE]: TEXT_EXT.test(path) ? z.BROTLI_MODE_TEXT : z.BROTLI_MODE_GENERIC,
      [z.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

// Three-digit octal escapes never run into a following digit; printable ASCII stays as is so the
// source remains small and greppable.
function cString(bytes) {
  let s = '';
  for (const b of bytes) {
    if (b === 0x22) s += '\\"';
    else if (b === 0x5c) s += '\\\\';
    else if (b === 0x3f) s += '\\?';
    else if (b >= 0x20 && b < 0x7f) s += String.fromCharCode(b);
    else s += '\\' + b.toString(8).padStart(3, '0');
  }
  return s;
}

function cLiteral(bytes, chunk = 2048) {
  if (bytes.length === 0) return '""';
  const parts = [];
  for (let i = 0; i < bytes.length; i += chunk) parts.push(`    "${cString(bytes.subarray(i, i + chunk))}"`);
  return parts.join('\n');
}

const cText = (s) => `"${cString(Buffer.from(s, 'utf8'))}"`;

export function buildTable(distDir) {
  const paths = walk(distDir);
  const entries = [];
  const pages = [];
  let entryScript = null;
  for (const path of paths) {
    let bytes = readFileSync(join(distDir, path.slice(1)));
    if (path.endsWith('.html')) {
      const html = bytes.toString('utf8');
      const { page, inlineHashes } = preparePage(html);
      bytes = Buffer.from(page, 'utf8');
      pages.push({ path, hashes: inlineHashes });
      if (path === '/index.html') entryScript = entryScriptPath(html);
    }
    entries.push({ path, bytes, compressed: compress(path, bytes) });
  }
  const scripts = entries.filter((e) => /\.m?js$/.test(e.path));
  scripts.sort((a, b) => (a.path === entryScript ? -1 : b.path === entryScript ? 1 : a.path < b.path ? -1 : 1));
  return {
    entries,
    scriptHashes: scripts.map((e) => ({ path: e.path, hash: sha256Source(e.bytes) })),
    pages,
  };
}

export function renderCpp(table, windowIcon = null) {
  const lines = [
    '// Generated from the built web interface by web/scripts/generate-assets.mjs; do not edit.',
    '#include "bridge/asset_table.hpp"',
    '',
    'namespace qarn::assets {',
    'namespace {',
    '',
  ];
  table.entries.forEach((e, i) => {
    lines.push(`// ${e.path}: ${e.bytes.length} bytes, ${e.compressed.length} compressed`);
    lines.push(`constexpr unsigned char kData${i}[] =\n${cLiteral(e.compressed)};`, '');
  });
  lines.push('constexpr AssetEntry kEntries[] = {');
  table.entries.forEach((e, i) => lines.push(`    {${cText(e.path)}, {kData${i}, sizeof(kData${i}) - 1}},`));
  lines.push('};', '');
  const hashArray = (name, hashes) =>
    hashes.length
      ? [`constexpr std::string_view ${name}[] = {`, ...hashes.map((h) => `    ${cText(h)},`), '};']
      : [];
  lines.push(...hashArray('kScriptHashes', table.scriptHashes.map((s) => s.hash)), '');
  table.pages.forEach((p, i) => lines.push(...hashArray(`kPageHashes${i}`, p.hashes)));
  lines.push('constexpr PageHashes kPages[] = {');
  table.pages.forEach((p, i) =>
    lines.push(`    {${cText(p.path)}, ${p.hashes.length ? `kPageHashes${i}` : 'std::span<const std::string_view>{}'}},`),
  );
  if (table.pages.length === 0) lines.push('    {"", {}},');
  lines.push('};', '', '}  // namespace', '');
  lines.push('std::span<const AssetEntry> asset_entries() { return kEntries; }', '');
  lines.push(
    table.scriptHashes.length
      ? 'std::span<const std::string_view> script_hashes() { return kScriptHashes; }'
      : 'std::span<const std::string_view> script_hashes() { return {}; }',
    '',
  );
  lines.push(
    `std::span<const PageHashes> page_hash_entries() { return std::span<const PageHashes>(kPages).first(${table.pages.length}); }`,
    '',
  );
  if (windowIcon) {
    lines.push(`constexpr unsigned char kWindowIcon[] =\n${cLiteral(windowIcon)};`);
    lines.push('std::span<const unsigned char> window_icon_rgba() { return {kWindowIcon, sizeof(kWindowIcon) - 1}; }', '');
  } else {
    lines.push('std::span<const unsigned char> window_icon_rgba() { return {}; }', '');
  }
  lines.push(
    'std::span<const std::string_view> page_hashes(std::string_view page) {',
    '    for (const PageHashes& p : page_hash_entries()) {',
    '        if (p.path == page) return p.hashes;',
    '    }',
    '    return {};',
    '}',
    '',
    '}  // namespace qarn::assets',
    '',
  );
  return lines.join('\n');
}

export function renderManifest(table) {
  return JSON.stringify(
    {
      entries: table.entries.map((e) => ({
        path: e.path,
        size: e.bytes.length,
        compressedSize: e.compressed.length,
        sha256: createHash('sha256').update(e.bytes).digest('hex'),
      })),
      scriptHashes: table.scriptHashes,
      pages: table.pages,
    },
    null,
    2,
  );
}

function writeAtomically(file, text) {
  mkdirSync(dirname(file), { recursive: true });
  const tmp = `${file}.tmp-${process.pid}`;
  writeFileSync(tmp, text);
  renameSync(tmp, file);
}

function main(argv) {
  const arg = (name) => {
    const i = argv.indexOf(name);
    return i === -1 ? undefined : argv[i + 1];
  };
  const dist = arg('--dist');
  const out = arg('--out');
  const manifest = arg('--manifest');
  const iconFile = arg('--window-icon');
  if (!dist || !out) {
    console.error('usage: generate-assets.mjs --dist DIR --out FILE.cpp [--manifest FILE.json] [--window-icon FILE.rgba]');
    process.exit(2);
  }
  const table = buildTable(dist);
  if (!table.entries.some((e) => e.path === '/index.html')) {
    console.error(`generate-assets: ${dist} holds no index.html`);
    process.exit(1);
  }
  const icon = iconFile ? readFileSync(iconFile) : null;
  if (icon && icon.length !== 32 * 32 * 4) {
    console.error(`generate-assets: ${iconFile} is not a 32 x 32 RGBA icon`);
    process.exit(1);
  }
  writeAtomically(out, renderCpp(table, icon));
  if (manifest) writeAtomically(manifest, renderManifest(table));
  const total = table.entries.reduce((n, e) => n + e.compressed.length, 0);
  console.log(`generate-assets: ${table.entries.length} files, ${total} bytes compressed -> ${out}`);
}

if (import.meta.url === `file://${process.argv[1]}`) main(process.argv.slice(2));

// Reads the generated C++ asset table back into bytes, so tests check exactly what the core
// will serve rather than what the generator meant to write.
import { readFileSync } from 'node:fs';
import { brotliDecompressSync } from 'node:zlib';

export interface TableEntry {
  path: string;
  compressed: Buffer;
  decoded: Buffer;
}

export interface AssetTable {
  entries: TableEntry[];
  scriptHashes: string[];
  pages: Array<{ path: string; hashes: string[] }>;
}

function unescapeC(body: string): Buffer {
  // Never longer than its source text; filled in place, since the table holds large pictures.
  const out = Buffer.allocUnsafe(body.length);
  let n = 0;
  for (let i = 0; i < body.length; i++) {
    const c = body.charCodeAt(i);
    if (c !== 0x5c) {
      out[n++] = c;
      continue;
    }
    const next = body[++i];
    if (next >= '0' && next <= '7') {
      let v = next.charCodeAt(0) - 48;
      for (let k = 1; k < 3 && body[i + 1] >= '0' && body[i + 1] <= '7'; k++) v = v * 8 + body.charCodeAt(++i) - 48;
      out[n++] = v;
    } else if (next === '\\' || next === '"' || next === '?' || next === "'") out[n++] = next.charCodeAt(0);
    else throw new Error(`unexpected escape \\${next}`);
  }
  return out.subarray(0, n);
}

/** Joins the adjacent string literals of one initialiser. */
function literals(text: string): Buffer {
  const parts: Buffer[] = [];
  for (const m of text.matchAll(/"((?:[^"\\]|\\.)*)"/g)) parts.push(unescapeC(m[1]));
  return Buffer.concat(parts);
}

export function readAssetTable(cppFile: string): AssetTable {
  const src = readFileSync(cppFile, 'latin1');
  const data = new Map<string, Buffer>();
  for (const m of src.matchAll(/constexpr unsigned char (kData\d+)\[\] =\n([\s\S]*?);\n/g)) data.set(m[1], literals(m[2]));
  const entriesBlock = src.match(/constexpr AssetEntry kEntries\[\] = \{\n([\s\S]*?)\n\};/);
  if (!entriesBlock) throw new Error('no entry table');
  const entries: TableEntry[] = [];
  for (const m of entriesBlock[1].matchAll(/\{("(?:[^"\\]|\\.)*"), \{(kData\d+), sizeof\(\2\) - 1\}\},/g)) {
    const compressed = data.get(m[2]);
    if (!compressed) throw new Error(`missing ${m[2]}`);
    entries.push({ path: literals(m[1]).toString('utf8'), compressed, decoded: brotliDecompressSync(compressed) });
  }
  const hashBlock = src.match(/constexpr std::string_view kScriptHashes\[\] = \{\n([\s\S]*?)\n\};/);
  const scriptHashes = hashBlock ? [...hashBlock[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]) : [];
  const pages: AssetTable['pages'] = [];
  const pagesBlock = src.match(/constexpr PageHashes kPages\[\] = \{\n([\s\S]*?)\n\};/);
  for (const m of pagesBlock?.[1].matchAll(/\{"([^"]*)", (kPageHashes\d+|std::span<const std::string_view>\{\})\},/g) ?? []) {
    if (m[1] === '') continue;
    let hashes: string[] = [];
    if (m[2].startsWith('kPageHashes')) {
      const block = src.match(new RegExp(`constexpr std::string_view ${m[2]}\\[\\] = \\{\\n([\\s\\S]*?)\\n\\};`));
      hashes = block ? [...block[1].matchAll(/"([^"]*)"/g)].map((x) => x[1]) : [];
    }
    pages.push({ path: m[1], hashes });
  }
  return { entries, scriptHashes, pages };
}

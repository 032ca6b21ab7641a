import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

// The pure helpers in lib/ stand below everything that talks to the core or holds state: an
// import from above would tie a helper to the bridge or the store again.
const SRC = resolve(__dirname, '../../src');
const ABOVE_LIB = ['store', 'bridge', 'app', 'views', 'services', 'components'];

function filesUnder(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(join(dir, e.name)) : /\.(ts|tsx)$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

/** Every module a file imports, static or dynamic, as a path under src/ ('' for a package). */
export function importsOf(file: string, text: string): string[] {
  const specs = [...text.matchAll(/(?:\bfrom\s*|\bimport\s*\(\s*|^\s*import\s+)['"]([^'"]+)['"]/gm)].map((m) => m[1]);
  return specs.map((s) => (s.startsWith('.') ? relative(SRC, resolve(file, '..', s)) : ''));
}

const folderOf = (path: string) => path.split('/')[0];

describe('the layers of the page', () => {
  it('lib/ imports nothing above it', () => {
    const offending = filesUnder(join(SRC, 'lib')).flatMap((file) =>
      importsOf(file, readFileSync(file, 'utf8'))
        .filter((target) => ABOVE_LIB.includes(folderOf(target)))
        .map((target) => `${relative(SRC, file)} -> ${target}`),
    );
    expect(offending).toEqual([]);
  });

  it('reads every form of import', () => {
    const file = join(SRC, 'lib', 'x.ts');
    const text = "import { a } from '../store/app-store';\nimport '../app/side';\nconst m = import('../views/main');\nexport { b } from './y';\nimport { c } from 'preact';";
    expect(importsOf(file, text)).toEqual(['store/app-store', 'app/side', 'views/main', 'lib/y', '']);
  });
});

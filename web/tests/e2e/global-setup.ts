import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { BUILD_DIR, TABLE_CPP, WEB_DIR } from './harness';

// Under CTest the build fixture has made the table already; a plain run builds its own copy.
export default function setup() {
  if (process.env.QARN_WEB_BUILD && existsSync(TABLE_CPP)) return;
  execFileSync(process.execPath, [join(WEB_DIR, 'scripts', 'build.mjs'), '--dist', join(BUILD_DIR, 'dist'), '--cpp', TABLE_CPP, '--manifest', join(BUILD_DIR, 'generated', 'assets-manifest.json')], {
    cwd: WEB_DIR,
    stdio: 'inherit',
  });
}

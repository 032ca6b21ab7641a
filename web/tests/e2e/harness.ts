// Serves the compiled asset table on 127.0.0.1 the way the core's page server does (path
// fallbacks, a fresh style nonce per page, scripts allowed by hash, no 'unsafe-eval') and drives
// Debian's Chromium against it with the fake core injected before the page's own scripts.
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { readAssetTable, type AssetTable } from '../lib/asset-table-reader';
import type { FakeCoreOptions } from '../fake-core/fake-core';
import { afterAll, beforeAll } from 'vitest';

export const WEB_DIR = resolve(fileURLToPath(new URL('../..', import.meta.url)));
export const BUILD_DIR = process.env.QARN_WEB_BUILD ?? join(WEB_DIR, 'test-output', 'build');
export const ARTIFACTS_DIR = process.env.QARN_WEB_ARTIFACTS ?? join(WEB_DIR, 'test-output', 'artifacts');
export const TABLE_CPP = join(BUILD_DIR, 'generated', 'assets.cpp');
const STYLE_PLACEHOLDER = '__QARN_STYLE_NONCE__';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES: Record<string, string> = {
  js: 'text/javascript',
  css: 'text/css',
  html: 'text/html',
  svg: 'image/svg+xml',
  png: 'image/png',
  json: 'application/json',
};

export interface PageServer {
  url: string;
  table: AssetTable;
  nonces: string[];
  close(): Promise<void>;
}

/** connect: origins besides the page's own that its scripts may reach (a loopback backend). */
export async function startPageServer(connect: string[] = []): Promise<PageServer> {
  const table = readAssetTable(TABLE_CPP);
  const byPath = new Map(table.entries.map((e) => [e.path, e]));
  const nonces: string[] = [];
  const server: Server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname).replace(/\/$/, '');
    if (path === '') path = '/index.html';
    const entry = byPath.get(path) ?? byPath.get(`${path}.html`) ?? byPath.get(`${path}/index.html`) ?? byPath.get('/index.html')!;
    const ext = entry.path.split('.').pop() ?? '';
    const headers: Record<string, string> = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    let body: Buffer | string = entry.decoded;
    if (ext === 'html') {
      const nonce = BigInt('0x' + randomBytes(8).toString('hex')).toString(10);
      nonces.push(nonce);
      body = entry.decoded.toString('utf8').split(STYLE_PLACEHOLDER).join(nonce);
      const pageHashes = table.pages.find((p) => p.path === entry.path)?.hashes ?? [];
      headers['Content-Security-Policy'] = [
        "default-src 'self'",
        `script-src 'self' ${[...table.scriptHashes, ...pageHashes].join(' ')}`,
        `style-src 'self' 'nonce-${nonce}'`,
        "img-src 'self' data:",
        ["connect-src 'self'", ...connect].join(' '),
        "object-src 'none'",
        "base-uri 'none'",
      ].join('; ');
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    table,
    nonces,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

export function launchChromium(): Promise<Browser> {
  // playwright-core gives every launch a fresh, temporary user-data folder.
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

const FAKE_CORE_SOURCE = readFileSync(join(WEB_DIR, 'tests', 'fake-core', 'fake-core.js'), 'utf8');

// Policy violations are collected so a test can prove the bundle needs no 'unsafe-eval' or inline script.
const VIOLATION_RECORDER = `
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', function (e) {
    window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });`;

export async function openWindow(
  browser: Browser,
  server: PageServer,
  // init: a script of the test's own, run before the page's.
  options: FakeCoreOptions & { path?: string; clock?: boolean; viewport?: { width: number; height: number }; init?: string } = {},
): Promise<Page> {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 800, height: 600 } });
  const page = await context.newPage();
  if (options.clock) await page.clock.install();
  const { path = '/', clock: _clock, viewport: _viewport, init = '', ...fake } = options;
  await page.addInitScript({ content: `${FAKE_CORE_SOURCE}\n${VIOLATION_RECORDER}\nQarnFakeCore.install(window, ${JSON.stringify(fake)});\n${init}` });
  await page.goto(server.url + path);
  return page;
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS_DIR, `${name}.png`) });
}

export function calls(page: Page, cmd?: string): Promise<Array<{ cmd: string; args: Record<string, unknown> }>> {
  return page.evaluate((c) => (c ? window.__FAKE_CORE__!.callsOf(c) : window.__FAKE_CORE__!.calls), cmd);
}

export function violations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations);
}

/** Joins the pages' fake cores so an event one window's core sends reaches every other window too. */
export async function linkWindows(pages: Page[]): Promise<void> {
  for (const from of pages) {
    await from.exposeFunction('__qarnRelay', (name: string, payload: unknown) => {
      for (const to of pages) {
        if (to !== from) void to.evaluate(([n, p]) => window.__FAKE_CORE__!.receive(n as string, p), [name, payload] as const).catch(() => undefined);
      }
    });
  }
}

/** Joins the pages' credential stores, as the windows of the desktop share the user's keyring. */
export async function shareCredentialStore(pages: Page[]): Promise<void> {
  for (const from of pages) {
    await from.exposeFunction('__qarnSecretRelay', async (key: string, value: string | null) => {
      for (const to of pages) {
        if (to === from) continue;
        await to
          .evaluate(([k, v]) => {
            const s = window.__FAKE_CORE__!.secrets;
            if (v === null) delete s[k as string];
            else s[k as string] = v as string;
          }, [key, value] as const)
          .catch(() => undefined);
      }
    });
  }
}

// The page server and Chromium of the test file that calls useChromium(): started before its
// tests, closed after them (each test file gets its own copy of this module).
export let browser: Browser;
export let server: PageServer;
export function useChromium(): void {
  beforeAll(async () => {
    server = await startPageServer();
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
}


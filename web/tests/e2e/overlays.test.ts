import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { browser, openWindow, screenshot, server, useChromium } from './harness';

useChromium();

// A 1 x 1 white picture.
const PICTURE =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4//8/AAX+Av4N70a4AAAAAElFTkSuQmCC';

type Box = [number, number, number, number];

/** The dimming panels as laid out: top, left, width, height, and their colour. */
function panels(page: Page): Promise<Array<{ box: Box; bg: string }>> {
  return page.locator('[data-dim]').evaluateAll((els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      return { box: [r.top, r.left, r.width, r.height] as Box, bg: getComputedStyle(el).backgroundColor };
    }),
  );
}

describe('the screen-translate overlay in Chromium', () => {
  it('dims around the drawn zone and around the picture of a run', async () => {
    // Screen translation runs only with a hosted backend; none is called here.
    const backend = { url: 'https://backend.test', publicKey: 'anon', siteUrl: 'https://site.test' };
    const page = await openWindow(browser, server, { label: 'screen-translate', viewport: { width: 1280, height: 720 }, backend });
    await page.locator('[data-choose="zone"]').click();
    await page.locator('[data-zone-selector]').waitFor();
    const zone = 'rgba(15, 23, 42, 0.25)';
    // Before a drag the panel right of the empty rectangle covers the window alone.
    expect((await panels(page)).filter((p) => p.box[2] * p.box[3] > 0)).toEqual([{ box: [0, 0, 1280, 720], bg: zone }]);
    await page.mouse.move(500, 380);
    await page.mouse.down();
    await page.mouse.move(300, 200);
    await page.mouse.move(100, 50);
    expect(await panels(page)).toEqual([
      { box: [0, 0, 1280, 50], bg: zone },
      { box: [50, 0, 100, 670], bg: zone },
      { box: [50, 500, 780, 670], bg: zone },
      { box: [380, 100, 400, 340], bg: zone },
    ]);
    await screenshot(page, 'screen-translate-zone-drag');
    await page.mouse.up();

    // The run's picture at (100, 50), 400 x 300: the rest of the window is dimmed.
    const backdrops: string[] = [];
    page.on('request', (r) => {
      if (r.url().includes('/__overlay-backdrop/')) backdrops.push(new URL(r.url()).search);
    });
    await page.evaluate(
      (picture) =>
        window.__FAKE_CORE__!.emit('screen-translate-start', {
          scale_factor: 1,
          background_image: picture,
          capture_rect: { x: 100, y: 50, w: 400, h: 300 },
        }),
      PICTURE,
    );
    await page.locator('[data-picture]').waitFor();
    const run = 'rgba(15, 23, 42, 0.55)';
    expect(await panels(page)).toEqual([
      { box: [0, 0, 1280, 50], bg: run },
      { box: [50, 0, 100, 300], bg: run },
      { box: [50, 500, 780, 300], bg: run },
      { box: [350, 0, 1280, 370], bg: run },
    ]);
    // The backdrop behind it is fetched anew: the core keeps the display of this capture.
    await expect.poll(() => backdrops.length).toBeGreaterThan(0);
    await screenshot(page, 'screen-translate-running-dimmed');
    await page.context().close();
  });

  /** The drawn boxes and the control pill (the one holding Retry), as left, top, right, bottom. */
  function drawn(page: Page): Promise<{ boxes: Record<string, Box>; pill: Box }> {
    return page.evaluate(() => {
      const edges = (el: Element): [number, number, number, number] => {
        const r = el.getBoundingClientRect();
        return [r.left, r.top, r.right, r.bottom];
      };
      const boxes: Record<string, [number, number, number, number]> = {};
      document.querySelectorAll('[data-box]').forEach((el) => (boxes[el.getAttribute('data-box')!] = edges(el)));
      return { boxes, pill: edges(document.querySelector('[title="Retry"]')!.parentElement!) };
    });
  }

  const cross = (a: Box, b: Box) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];

  async function run(page: Page, rect: { x: number; y: number; w: number; h: number }, segments: unknown[], translations: Array<[string, string]>) {
    await page.evaluate(
      ({ picture, rect, segments, translations }) => {
        const core = window.__FAKE_CORE__!;
        core.scriptAi('translate_screen_batch', JSON.stringify({ translations: translations.map(([id, translation]) => ({ id, translation })) }));
        core.emit('screen-translate-start', { scale_factor: 1, background_image: picture, capture_rect: rect });
        core.emit('screen-translate-segments', { segments, tileIndex: 0, totalTiles: 1, done: true });
      },
      { picture: PICTURE, rect, segments, translations },
    );
    await expect.poll(() => page.locator('[data-box]').count()).toBe(translations.length);
  }

  const BACKEND = { url: 'https://backend.test', publicKey: 'anon', siteUrl: 'https://site.test' };
  const seg = (text: string, x: number, y: number, w: number, h: number, lineHeight: number) => ({
    text,
    bbox: { x, y, w, h },
    lineHeight,
    confidence: 0.9,
    bg: '#ffffff',
    source: 'ocr',
  });

  it('wraps a long paragraph inside its zone near the left of the screen', async () => {
    const page = await openWindow(browser, server, { label: 'screen-translate', viewport: { width: 1920, height: 1080 }, backend: BACKEND });
    await page.locator('[data-choose="zone"]').click();
    const zone = { x: 40, y: 300, w: 560, h: 400 };
    const source = 'This paragraph of the captured page runs over five lines of the zone. '.repeat(5).trim();
    const translation = 'Ce paragraphe de la page capturée court sur cinq lignes de la zone choisie. '.repeat(5).trim();
    await run(page, zone, [seg(source, 60, 320, 520, 140, 24)], [['0-0', translation]]);
    const { boxes } = await drawn(page);
    const [left, top, right, bottom] = boxes['0-0'];
    await screenshot(page, 'screen-translate-paragraph-in-zone');
    expect(left).toBeGreaterThanOrEqual(zone.x);
    expect(top).toBeGreaterThanOrEqual(zone.y);
    expect(right).toBeLessThanOrEqual(zone.x + zone.w);
    expect(bottom).toBeLessThanOrEqual(zone.y + zone.h);
    // Wrapped in the zone's width: several lines of a readable size, all of the text shown.
    const look = await page.locator('[data-box="0-0"]').evaluate((el) => ({
      font: parseFloat(getComputedStyle(el).fontSize),
      lines: Math.round((el.scrollHeight - 4) / (parseFloat(getComputedStyle(el).fontSize) * 1.25)),
      overflow: el.scrollHeight - el.clientHeight,
    }));
    expect(look.font).toBeGreaterThanOrEqual(16);
    expect(look.lines).toBeGreaterThan(2);
    expect(look.overflow).toBeLessThanOrEqual(0);
    await page.context().close();
  });

  it('moves the control pill aside from boxes at the top of the screen', async () => {
    const page = await openWindow(browser, server, { label: 'screen-translate', viewport: { width: 1920, height: 1080 }, backend: BACKEND });
    await page.locator('[data-choose="whole"]').click();
    // A menu bar across the top of the captured screen, and a heading under it.
    const words: Array<[string, string]> = [];
    const segments = ['File', 'Edit', 'View', 'Insert', 'Format', 'Tools', 'Table', 'Window', 'Help'].map((w, i) => {
      words.push([`0-${i}`, `${w}-fr`]);
      return seg(w, 560 + i * 90, 14, 60, 20, 20);
    });
    segments.push(seg('The quarterly report', 820, 50, 280, 32, 32));
    words.push([`0-${segments.length - 1}`, 'Le rapport trimestriel']);
    await run(page, { x: 0, y: 0, w: 1920, h: 1080 }, segments, words);
    const { boxes, pill } = await drawn(page);
    await screenshot(page, 'screen-translate-pill-aside');
    for (const [id, box] of Object.entries(boxes)) expect(cross(pill, box), `the pill over box ${id}`).toBe(false);
    // Still on the screen.
    expect(pill[0]).toBeGreaterThanOrEqual(0);
    expect(pill[1]).toBeGreaterThanOrEqual(0);
    expect(pill[2]).toBeLessThanOrEqual(1920);
    expect(pill[3]).toBeLessThanOrEqual(1080);
    await page.context().close();
  });
});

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
});

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { NO_ANSWER_MESSAGE } from '../../src/lib/errors';
import { controlsArea } from '../../src/lib/controls-area';
import { zoneCompletes, zoneDimPanels, zoneRect } from '../../src/lib/zone';
import {
  backdropTextColor,
  layoutOverlayBoxes,
  overlayDimPanels,
  placeControls,
  wrappedLineCount,
  type LayoutBox,
  type LayoutItem,
} from '../../src/views/screen-translate/layout';
import { isTranslatableSegment, splitSegmentBatches, translateSegmentBatch } from '../../src/views/screen-translate/logic';
import SniperView from '../../src/views/sniper';
import type { FakeCore } from '../fake-core/fake-core';
import { installFakeCore, settle } from './setup-fake-core';

const reply = (pairs: Array<[string, string]>) => JSON.stringify({ translations: pairs.map(([id, translation]) => ({ id, translation })) });

describe('the zone selector geometry', () => {
  it.each([
    ['a click without movement', { x: 40, y: 40 }, { x: 40, y: 40 }, { x: 40, y: 40, width: 0, height: 0 }, false],
    ['6 x 6 px', { x: 10, y: 10 }, { x: 16, y: 16 }, { x: 10, y: 10, width: 6, height: 6 }, true],
    ['6 x 5 px', { x: 10, y: 10 }, { x: 16, y: 15 }, { x: 10, y: 10, width: 6, height: 5 }, false],
    ['5 x 100 px', { x: 10, y: 10 }, { x: 15, y: 110 }, { x: 10, y: 10, width: 5, height: 100 }, false],
    ['bottom right to top left', { x: 300, y: 200 }, { x: 100, y: 50 }, { x: 100, y: 50, width: 200, height: 150 }, true],
  ])('%s', (_name, start, current, rect, completes) => {
    const r = zoneRect(start, current);
    expect(r).toEqual(rect);
    expect(zoneCompletes(r)).toBe(completes);
  });

  it('dims all but the rectangle; before a drag the right panel alone covers the window', () => {
    expect(zoneDimPanels({ x: 100, y: 50, width: 200, height: 80 })).toEqual([
      { top: 0, left: 0, right: 0, height: 50 },
      { top: 50, left: 0, bottom: 0, width: 100 },
      { top: 50, left: 300, right: 0, bottom: 0 },
      { top: 130, left: 100, bottom: 0, width: 200 },
    ]);
    expect(zoneDimPanels({ x: 0, y: 0, width: 0, height: 0 })[2]).toEqual({ top: 0, left: 0, right: 0, bottom: 0 });
  });
});

describe('the snipe overlay', () => {
  let root: HTMLElement;
  let core: FakeCore;
  afterEach(() => {
    render(null, root);
    root.remove();
  });
  async function mount() {
    core = installFakeCore({ label: 'sniper' });
    root = document.createElement('div');
    document.body.append(root);
    await act(() => render(<SniperView />, root));
    return root.querySelector('[data-zone-selector]') as HTMLElement;
  }
  const mouse = (el: Element, type: string, x: number, y: number, button = 0) =>
    act(() => void el.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y, button, bubbles: true })));
  // The window's own geometry it asks for is left out.
  const cmds = () => core.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:window|'));

  it.each([
    ['a drag of 6 x 6 from the bottom right', 0, [[116, 26], [110, 20]], ['process_snipe'], { x: 110, y: 20, width: 6, height: 6 }],
    ['a middle-button drag', 1, [[10, 10], [210, 110]], ['process_snipe'], { x: 10, y: 10, width: 200, height: 100 }],
    ['a click without movement', 0, [[50, 50]], ['enable_shortcuts', 'close_window'], null],
    ['a 6 x 5 drag', 0, [[50, 50], [56, 55]], ['enable_shortcuts', 'close_window'], null],
  ])('%s', async (_name, button, points, expected, zone) => {
    const sel = await mount();
    const [first, ...rest] = points as number[][];
    await mouse(sel, 'mousedown', first[0], first[1], button as number);
    for (const p of rest) await mouse(sel, 'mousemove', p[0], p[1]);
    expect(!!root.querySelector('[data-outline]')).toBe(true);
    // The release's own position is not used: the rectangle ends at the last move.
    await mouse(sel, 'mouseup', 900, 900, button as number);
    await settle(core);
    expect(cmds()).toEqual(expected);
    if (zone) expect(core.callsOf('process_snipe')[0].args).toEqual(zone);
    expect(root.querySelector('[data-guide]')?.textContent).toBe('Drag to Snipe Text');
  });

  it('a right-button press during a drag cancels at once, and Escape cancels while idle', async () => {
    let sel = await mount();
    await mouse(sel, 'mousedown', 10, 10);
    await mouse(sel, 'mousemove', 100, 100);
    await mouse(sel, 'mousedown', 100, 100, 2);
    await settle(core);
    expect(cmds()).toEqual(['enable_shortcuts', 'close_window']);
    render(null, root);
    sel = await mount();
    await act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    await settle(core);
    expect(cmds()).toEqual(['enable_shortcuts', 'close_window']);
  });

  it('a failing enable_shortcuts still closes the overlay', async () => {
    const sel = await mount();
    core.failNext('enable_shortcuts', 'hot keys are gone');
    await mouse(sel, 'mousedown', 10, 10, 2);
    await settle(core);
    expect(cmds()).toEqual(['enable_shortcuts', 'close_window']);
  });
});

describe('which segments are translated', () => {
  it.each([
    ['https://example.com/a', false],
    ['HTTP://EXAMPLE.COM', false],
    ['www.example.org', false],
    ['someone@example.com', false],
    ['C:\\Temp\\a.txt', false],
    ['\\\\server\\share', false],
    ['12:45', false],
    ['a', false],
    ['é1', false],
    ['   ', false],
    ['OK', true],
    ['中', true],
    ['カ', true],
    ['Hello world', true],
    ['write to someone@example.com today', true],
  ])('%s → %s', (text, ok) => {
    expect(isTranslatableSegment(text)).toBe(ok);
  });
});

describe('batching', () => {
  const seg = (id: string, n: number) => ({ id, text: 'x'.repeat(n) });
  it.each([
    ['30,000 and 25,000 characters go in two batches', [seg('a', 30_000), seg('b', 25_000)], [['a'], ['b']]],
    ['60,000 characters go alone, whole', [seg('a', 60_000)], [['a']]],
    ['a segment beyond the budget between small ones', [seg('a', 10), seg('b', 60_000), seg('c', 10)], [['a'], ['b'], ['c']]],
    ['49,999 units with its cost of one fit exactly', [seg('a', 49_998), seg('b', 0)], [['a', 'b']]],
    ['one unit more opens a second batch', [seg('a', 49_998), seg('b', 1)], [['a'], ['b']]],
    ['nothing gives nothing', [], []],
  ])('%s', (_name, segments, ids) => {
    expect(splitSegmentBatches(segments, 50_000).map((b) => b.map((s) => s.id))).toEqual(ids);
  });

  it('counts UTF-16 units, so a pair of surrogates costs two', () => {
    const emoji = '😀'.repeat(12_500); // 25,000 units
    expect(splitSegmentBatches([{ text: emoji }, { text: emoji }], 50_000)).toHaveLength(2);
  });
});

describe('a batch request', () => {
  const pairs = [
    { id: '0-1', text: 'Hello' },
    { id: '0-3', text: 'World' },
  ];
  it.each([
    ['answers by id; a repeated id is ignored', [reply([['0-3', 'Monde'], ['0-1', 'Bonjour'], ['0-3', 'Terre']])], { '0-1': 'Bonjour', '0-3': 'Monde' }, 1],
    ['a failure then a success with a gap keeps the gap', [{ error: 'boom' }, reply([['0-1', 'Bonjour']])], { '0-1': 'Bonjour', '0-3': null }, 2],
    ['a gap is filled by one more request', [reply([['0-1', 'Bonjour']]), reply([['0-3', 'Monde']])], { '0-1': 'Bonjour', '0-3': 'Monde' }, 2],
    ['a failed filling request keeps the first answer', [reply([['0-1', 'Bonjour']]), { error: 'boom' }], { '0-1': 'Bonjour', '0-3': null }, 2],
    ['a reply without translations is retried', ['{"nope": 1}', reply([['0-1', 'A'], ['0-3', 'B']])], { '0-1': 'A', '0-3': 'B' }, 2],
  ])('%s', async (_name, answers, expected, requests) => {
    const core = installFakeCore({ label: 'screen-translate' });
    core.scriptAi('translate_screen_batch', ...(answers as Array<string | { error: string }>));
    const got = await translateSegmentBatch(pairs, 'French', 'Auto', 'formal', null);
    expect(Object.fromEntries(got)).toEqual(expected);
    const calls = core.callsOf('translate_screen_batch');
    expect(calls).toHaveLength(requests);
    expect(Object.keys(calls[0].args)).toEqual(['segments', 'targetLang', 'sourceLang', 'tone', 'customPrompt', 'sessionToken', 'supabaseUrl', 'supabaseAnonKey']);
    expect(calls[0].args.segments).toEqual([['0-1', 'Hello'], ['0-3', 'World']]);
  });

  it.each([
    ['a service that never answers', { hold: 'first', reply: reply([['0-1', 'A'], ['0-3', 'B']]) }],
    ['the core saying the service did not answer', { error: NO_ANSWER_MESSAGE, kind: 'no-answer' }],
  ])('%s ends the batch in one budget with one request', async (_name, first) => {
    vi.useFakeTimers();
    try {
      const core = installFakeCore({ label: 'screen-translate' });
      core.scriptAi('translate_screen_batch', first as never, reply([['0-1', 'A'], ['0-3', 'B']]));
      const outcome = translateSegmentBatch(pairs, 'French').then(() => 'answered', (e: unknown) => e);
      await vi.advanceTimersByTimeAsync(45_000);
      expect(await outcome).toBe('Translation failed: ' + NO_ANSWER_MESSAGE);
      expect(core.callsOf('translate_screen_batch')).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it('two failures fail with the classified message', async () => {
    const core = installFakeCore({ label: 'screen-translate' });
    core.scriptAi('translate_screen_batch', { error: 'first' }, { error: 'invalid response from the translation service.' });
    await expect(translateSegmentBatch(pairs, 'French')).rejects.toBe('Translation failed: invalid response from the translation service.');
  });
});

describe('centred controls over several monitors', () => {
  const mon = (x: number, y: number, width: number, height: number) => ({ name: `m${x}`, position: { x, y }, size: { width, height }, scaleFactor: 1 });
  const left = mon(0, 0, 1920, 1080);
  const right = mon(1920, 0, 1920, 1080);
  const both = { w: 3840, h: 1080 };
  it.each([
    ['one monitor: the whole window', left, { x: 0, y: 0 }, 1, { w: 1920, h: 1080 }, { x: 0, y: 0, w: 1920, h: 1080 }],
    ['over two, the primary first: its half', left, { x: 0, y: 0 }, 1, both, { x: 0, y: 0, w: 1920, h: 1080 }],
    ['over two, the primary second: its half', right, { x: 0, y: 0 }, 1, both, { x: 1920, y: 0, w: 1920, h: 1080 }],
    ['on another monitor than the primary: the whole window', left, { x: 1920, y: 0 }, 1, { w: 1920, h: 1080 }, { x: 0, y: 0, w: 1920, h: 1080 }],
    ['a shorter primary, at scale 2, left of the other', mon(-2560, 0, 2560, 1440), { x: -2560, y: 0 }, 2, { w: 3200, h: 1080 }, { x: 0, y: 0, w: 1280, h: 720 }],
    ['no primary answered: the whole window', null, { x: 0, y: 0 }, 1, both, { x: 0, y: 0, w: 3840, h: 1080 }],
    ['a primary that is not one: the whole window', { size: { width: NaN, height: 5 } }, { x: 0, y: 0 }, 1, both, { x: 0, y: 0, w: 3840, h: 1080 }],
  ])('%s', (_name, primary, origin, scale, viewport, area) => {
    expect(controlsArea(primary, origin, scale, viewport)).toEqual(area);
  });

  it('the placed pill keeps to the area: centred at its top, its corners, its bottom', () => {
    const size = { w: 240, h: 36 };
    const area = { x: 1920, y: 0, w: 1920, h: 1080 };
    const box = (l: number, t: number, w: number, h: number) => ({ id: `${l}-${t}`, left: l, top: t, width: w, height: h, fontSize: 16, clipped: false });
    expect(placeControls(size, [], both, area)).toEqual({ left: 1920 + 840, top: 12, edge: 'top', align: 'center' });
    expect(placeControls(size, [box(2700, 0, 400, 40)], both, area)).toEqual({ left: 1932, top: 12, edge: 'top', align: 'left' });
    expect(placeControls(size, [box(1920, 0, 1920, 40)], both, { x: 0, y: 0, w: 1920, h: 720 })).toEqual({ left: 840, top: 12, edge: 'top', align: 'center' });
    expect(placeControls(size, [box(0, 0, 1920, 40)], both, { x: 0, y: 0, w: 1920, h: 720 })).toEqual({ left: 840, top: 720 - 12 - 36, edge: 'bottom', align: 'center' });
  });

  it.each([
    ['the snipe overlay', 'sniper', '[data-guide]'],
    ['the zone chooser', 'screen-translate', '[data-choice] > div'],
  ])('%s over two monitors centres on the primary one, and waits to know it', async (_name, label, selector) => {
    vi.resetModules();
    const width = vi.spyOn(window, 'innerWidth', 'get').mockImplementation(() => 3840);
    const height = vi.spyOn(window, 'innerHeight', 'get').mockImplementation(() => 1080);
    const core = installFakeCore({ label, backend: { url: 'https://api.example.test', publicKey: 'anon-key', siteUrl: '' }, monitors: [left, right], primaryMonitor: 1, latency: { 'plugin:window|primary_monitor': 50 } });
    const view = label === 'sniper' ? (await import('../../src/views/sniper')).default : (await import('../../src/views/screen-translate')).default;
    const View = view as () => preact.JSX.Element;
    const root = document.createElement('div');
    document.body.append(root);
    try {
      await act(async () => render(<View />, root));
      const el = () => root.querySelector<HTMLElement>(selector)!;
      expect(el().style.visibility).toBe('hidden');
      await settle(core);
      await act(async () => undefined);
      expect(el().style.visibility).toBe('');
      if (label === 'sniper') expect(el().style.left).toBe(`${1920 + 960}px`);
      else expect([el().style.left, el().style.width]).toEqual(['1920px', '1920px']);
    } finally {
      render(null, root);
      root.remove();
      width.mockRestore();
      height.mockRestore();
    }
  });
});

describe('the control pill of the running overlay', () => {
  const vp = { w: 1920, h: 1080 };
  const size = { w: 240, h: 36 };
  const box = (left: number, top: number, width: number, height: number): LayoutBox => ({ id: `${left}-${top}`, left, top, width, height, fontSize: 16, clipped: false });
  const centre = (vp.w - size.w) / 2;

  it.each([
    ['nothing drawn: centred at the top', [], { left: centre, top: 12, edge: 'top', align: 'center' }],
    ['boxes away from the top stay uncovered', [box(800, 400, 300, 40)], { left: centre, top: 12, edge: 'top', align: 'center' }],
    ['a box under the pill: to the top left', [box(900, 20, 100, 20)], { left: 12, top: 12, edge: 'top', align: 'left' }],
    ['a box under the message: to the top left', [box(900, 90, 100, 20)], { left: 12, top: 12, edge: 'top', align: 'left' }],
    ['the top left taken too: the top right', [box(900, 20, 100, 20), box(0, 0, 300, 30)], { left: 1920 - 12 - 240, top: 12, edge: 'top', align: 'right' }],
    ['a bar across the top: the bottom centre', [box(0, 0, 1920, 40)], { left: centre, top: 1080 - 12 - 36, edge: 'bottom', align: 'center' }],
  ])('%s', (_name, boxes, place) => {
    expect(placeControls(size, boxes, vp)).toEqual(place);
  });

  it('covers the least of the boxes when every place covers some', () => {
    const boxes = [box(300, 0, 1620, 60), box(0, 0, 300, 20), box(0, 900, 1920, 180)];
    expect(placeControls(size, boxes, vp)).toMatchObject({ edge: 'top', align: 'left' });
    const even = [box(0, 0, 1920, 1080)];
    expect(placeControls(size, even, vp)).toMatchObject({ edge: 'top', align: 'center' });
    const bottomLess = [box(0, 0, 1920, 200), box(0, 1030, 1920, 50)];
    expect(placeControls(size, bottomLess, vp)).toMatchObject({ edge: 'bottom', align: 'center' });
  });
});

describe('the overlay box layout', () => {
  const item = (id: string, x: number, y: number, w: number, h: number, lineHeight: number, text = 'x'): LayoutItem => ({ id, bbox: { x, y, w, h }, lineHeight, text });
  const none = () => 0;
  const vp = { w: 1280, h: 720 };

  it.each([
    ['line height 20: 2.4 px left and right, 2 px above and below', [item('a', 100, 100, 50, 20, 20)], { left: 97.6, top: 98, width: 54.8, height: 24, fontSize: 16 }],
    ['line height 5: 2 px and 1 px', [item('a', 100, 100, 50, 5, 5)], { left: 98, top: 99, width: 54, height: 7, fontSize: 10 }],
    ['line height 50: font cap 32', [item('a', 100, 100, 50, 50, 50)], { fontSize: 32 }],
    ['line height 10: cap raised to 10', [item('a', 100, 100, 50, 10, 10)], { fontSize: 10 }],
    ['at the window edge nothing goes below 0', [item('a', 0, 0, 50, 20, 20)], { left: 0, top: 0 }],
  ])('%s', (_name, items, expected) => {
    const box = layoutOverlayBoxes(items, vp, none)[0] as unknown as Record<string, number>;
    for (const [k, v] of Object.entries(expected)) expect(box[k]).toBeCloseTo(v, 6);
  });

  it('draws lines of one size on the screen at one size where their translations fit', () => {
    const wide = (t: string, size: number) => t.length * size * 0.5;
    // One list of 14 px text: its lines were detected 17 to 20 px high.
    const list = [17, 20, 18, 19].map((h, i) => item(`l${i}`, 100, 100 + 30 * i, 300, h, h, 'short'));
    const sizes = layoutOverlayBoxes(list, vp, wide).map((b) => b.fontSize);
    expect(new Set(sizes).size).toBe(1);
    // A heading twice the size keeps its own; a translation too long for its room still shrinks alone.
    const withMore = [...list, item('h', 100, 20, 300, 40, 40, 'short'), item('long', 100, 220, 300, 18, 18, 'x'.repeat(200))];
    const boxes = layoutOverlayBoxes(withMore, vp, wide);
    expect(boxes[4].fontSize).toBeCloseTo(32);
    expect(boxes.slice(0, 4).every((b) => b.fontSize === boxes[0].fontSize)).toBe(true);
    expect(boxes[5].fontSize).toBeLessThan(boxes[0].fontSize);
  });

  it('trims facing margins of neighbours 6 px apart to 3 px, the far sides keep 3.6', () => {
    const [a, b] = layoutOverlayBoxes([item('a', 100, 100, 100, 30, 30), item('b', 206, 100, 100, 30, 30)], vp, none);
    expect(a.left).toBeCloseTo(96.4);
    expect(a.left + a.width).toBeCloseTo(203);
    expect(b.left).toBeCloseTo(203);
    expect(b.left + b.width).toBeCloseTo(309.6);
  });

  // Edges [left, right, top, bottom] of the first listed box, then the second.
  it.each([
    ['side by side, the right one listed first', [item('b', 206, 100, 100, 30, 30), item('a', 100, 100, 100, 30, 30)], [203, 309.6, 97, 133], [96.4, 203, 97, 133]],
    ['stacked 4 px apart: 2 px each, the far sides keep 3', [item('a', 100, 100, 100, 30, 30), item('b', 100, 134, 100, 30, 30)], [96.4, 203.6, 97, 132], [96.4, 203.6, 132, 167]],
    ['stacked, the lower one listed first', [item('b', 100, 134, 100, 30, 30), item('a', 100, 100, 100, 30, 30)], [96.4, 203.6, 132, 167], [96.4, 203.6, 97, 132]],
  ])('%s', (_name, items, first, second) => {
    const edges = layoutOverlayBoxes(items, vp, none).map((b) => [b.left, b.left + b.width, b.top, b.top + b.height]);
    [first, second].forEach((want, i) => want.forEach((v, k) => expect(edges[i][k]).toBeCloseTo(v)));
  });

  it('widens a fitting text up to 4 px before the next box on its band and 8 px before the edge', () => {
    const wide = (t: string, size: number) => t.length * size;
    const [a] = layoutOverlayBoxes([item('a', 100, 100, 20, 20, 20, 'xxxxxxxxxx'), item('b', 200, 100, 20, 20, 20)], vp, wide);
    // 10 chars at 16 px + 12 = 172 do not fit the 197.6 − 97.6 − 4 room: the font shrinks instead.
    expect(a.width).toBeCloseTo(200 - 2.4 - 4 - 97.6);
    expect(a.fontSize).toBeLessThan(16);
    const [lone] = layoutOverlayBoxes([item('a', 100, 100, 20, 20, 20, 'xxxxx')], vp, wide);
    expect(lone.width).toBe(5 * 16 + 12);
    expect(lone.fontSize).toBe(16);
    const [edge] = layoutOverlayBoxes([item('a', 1200, 100, 20, 20, 20, 'xxxxxxxxxx')], vp, wide);
    expect(edge.left + edge.width).toBeCloseTo(1280 - 8);
  });

  it('wraps a long text, grows down to the next box below, then clips', () => {
    const wide = (t: string, size: number) => t.length * size;
    const long = 'x'.repeat(1000);
    const [a] = layoutOverlayBoxes([item('a', 100, 100, 200, 20, 20, long), item('b', 100, 160, 200, 20, 20)], vp, wide);
    expect(a.fontSize).toBe(10);
    expect(a.top + a.height).toBeCloseTo(160 - 2 - 4);
    expect(a.clipped).toBe(true);
    const [room] = layoutOverlayBoxes([item('a', 100, 100, 1000, 20, 20, 'x'.repeat(150))], vp, wide);
    expect(room.clipped).toBe(false);
    expect(room.height).toBe(2 * 10 * 1.25 + 4);
  });

  describe('inside the captured zone', () => {
    const wide = (t: string, size: number) => t.length * size * 0.5;
    const zone = { x: 40, y: 300, w: 560, h: 400 };
    const paragraph = 'word '.repeat(120).trim();

    it('wraps a long paragraph at its own size within the zone instead of one line across the screen', () => {
      // Five recognised lines of 24 px: the translation does not fit one line of the zone.
      const [p] = layoutOverlayBoxes([item('p', 60, 320, 520, 140, 24, paragraph)], { w: 1920, h: 1080 }, wide, zone);
      expect(p.left).toBeGreaterThanOrEqual(zone.x);
      expect(p.left + p.width).toBeCloseTo(zone.x + zone.w);
      expect(p.fontSize).toBeCloseTo(19.2);
      const lines = wrappedLineCount(paragraph, p.fontSize, p.width - 12, wide);
      expect(lines).toBeGreaterThan(5);
      expect(p.height).toBeCloseTo(lines * 19.2 * 1.25 + 4);
      expect(p.top + p.height).toBeLessThanOrEqual(zone.y + zone.h);
      expect(p.clipped).toBe(false);
      // Without the zone the same box may widen to the window's margin.
      const [free] = layoutOverlayBoxes([item('p', 60, 320, 520, 140, 24, paragraph)], { w: 1920, h: 1080 }, wide);
      expect(free.left + free.width).toBeGreaterThan(zone.x + zone.w);
    });

    it('shrinks the paragraph until it fits the zone above it, and clips at the smallest size', () => {
      const short = { ...zone, h: 180 };
      const [p] = layoutOverlayBoxes([item('p', 60, 320, 520, 140, 24, paragraph)], { w: 1920, h: 1080 }, wide, short);
      expect(p.fontSize).toBeLessThan(19.2);
      expect(p.top + p.height).toBeLessThanOrEqual(short.y + short.h);
      expect(p.clipped).toBe(false);
      const [cut] = layoutOverlayBoxes([item('p', 60, 320, 520, 140, 24, paragraph.repeat(4))], { w: 1920, h: 1080 }, wide, short);
      expect(cut).toMatchObject({ fontSize: 10, clipped: true });
      expect(cut.top + cut.height).toBeCloseTo(short.y + short.h);
    });

    it('keeps a single line on one line, shrunk to the zone, and the margins inside it', () => {
      const [line] = layoutOverlayBoxes([item('l', 40, 300, 100, 20, 20, 'x'.repeat(100))], { w: 1920, h: 1080 }, wide, zone);
      expect(line.left).toBe(zone.x);
      expect(line.top).toBe(zone.y);
      expect(line.left + line.width).toBeCloseTo(zone.x + zone.w);
      expect(line.fontSize).toBeLessThan(16);
      expect(line.height).toBeCloseTo(22);
    });
  });

  it.each([
    ['words that fit one line', 'aa bb cc', 8, 1],
    ['a break at the space that overflows', 'aa bb cc', 5, 2],
    ['one word per line', 'aa bb cc', 2, 3],
    ['a word wider than the line fills lines of its own', 'aaaaaaa b', 3, 3],
    ['every line break of the text', 'aa\nbb\n\ncc', 10, 4],
    ['no further than one line past the limit', 'aa bb cc dd ee', 2, 3, 2],
  ])('wraps %s', (_name, text, inner, lines, limit?: number) => {
    expect(wrappedLineCount(text, 1, inner, (t) => t.length, limit)).toBe(lines);
  });

  it('without a drawing surface every box keeps its base, widened to 12 px where it can', () => {
    const [a] = layoutOverlayBoxes([item('a', 100, 100, 4, 4, 0, 'anything')], vp, none);
    expect(a).toMatchObject({ width: 12, fontSize: 10, clipped: false, height: 6 });
  });

  it.each([
    ['#ffffff', '#0b1220'],
    ['#000000', '#f8fafc'],
    ['#808080', '#f8fafc'],
    ['#fff', '#0b1220'],
    ['FFF', '#0b1220'],
    [' #FfFfFf ', '#0b1220'],
    ['#12345', '#f8fafc'],
    ['red', '#f8fafc'],
    ['', '#f8fafc'],
    [null, '#f8fafc'],
  ])('text on %s is %s', (bg, colour) => {
    expect(backdropTextColor(bg)).toBe(colour);
  });

  it('dims the screen around the picture', () => {
    expect(overlayDimPanels({ x: 100, y: 50, width: 400, height: 300 }, vp)).toEqual([
      { top: 0, left: 0, width: 1280, height: 50 },
      { top: 50, left: 0, width: 100, height: 300 },
      { top: 50, left: 500, width: 780, height: 300 },
      { top: 350, left: 0, width: 1280, height: 370 },
    ]);
  });
});

describe('the screen-translate run', () => {
  const segment = (text: string, x = 10) => ({ text, bbox: { x, y: 10, w: 100, h: 20 }, lineHeight: 20, confidence: 0.9, bg: '#ffffff', source: 'ocr' });
  const start = (core: FakeCore) =>
    core.emit('screen-translate-start', { scale_factor: 2, background_image: 'data:image/jpeg;base64,AA==', capture_rect: { x: 0, y: 0, w: 800, h: 600 } });

  // Screen translation goes through the hosted backend: the page carries one unless told not to.
  const BACKEND = { url: 'https://api.example.test', publicKey: 'anon-key', siteUrl: '' };
  async function overlay(backend: typeof BACKEND | null = BACKEND) {
    vi.resetModules();
    const core = installFakeCore({ label: 'screen-translate', backend });
    const { createOverlay } = await import('../../src/views/screen-translate/model');
    const o = createOverlay();
    const stop = o.start();
    await settle(core);
    return { core, o, stop };
  }

  it('keeps the segments that pass, by tile and position, and ends with "Nothing to translate" when none comes back', async () => {
    const { core, o, stop } = await overlay();
    core.scriptAi('translate_screen_batch', reply([]), reply([]));
    start(core);
    await settle(core);
    core.emit('screen-translate-segments', { segments: [segment('12'), segment('Hello'), segment('a'), segment('www.x.org'), segment('World')], tileIndex: 0, done: true });
    await new Promise((ok) => setTimeout(ok, 0));
    expect(o.received.value).toBe(5);
    expect(o.pending.value.map((s) => s.id)).toEqual(['0-1', '0-4']);
    await settle(core);
    expect(o.pending.value).toEqual([]);
    expect(o.message.value?.text).toBe('Nothing to translate');
    expect(o.scale.value).toBe(2);
    stop();
  });

  it('an empty last event shows "No text found"; a source error stays over it', async () => {
    const { core, o, stop } = await overlay();
    start(core);
    await settle(core);
    expect(o.message.value?.text).toBe('Scanning…');
    core.emit('screen-translate-segments', { segments: [], tileIndex: 0, done: true });
    await settle(core);
    expect(o.message.value?.text).toBe('No text found');
    start(core);
    core.emit('screen-translate-source-error', {});
    core.emit('screen-translate-segments', { segments: [], tileIndex: 0, done: true });
    await settle(core);
    expect(o.message.value).toEqual({ kind: 'error', text: 'OCR failed to start.' });
    stop();
  });

  it('draws translations, not the ones that repeat the source', async () => {
    const { core, o, stop } = await overlay();
    core.scriptAi('translate_screen_batch', reply([['0-0', ' Bonjour '], ['0-1', 'hello']]), reply([]));
    start(core);
    core.emit('screen-translate-segments', { segments: [segment('Good day'), segment('Hello')], tileIndex: 0, done: true });
    await settle(core);
    expect(o.translated.value.map((t) => [t.id, t.translation])).toEqual([['0-0', 'Bonjour']]);
    expect(o.message.value?.text).toBe('Done');
    stop();
  });

  it('a language change while a batch is out drops its answer and translates everything anew', async () => {
    const { core, o, stop } = await overlay();
    core.scriptAi('translate_screen_batch', { hold: 'first', reply: reply([['0-0', 'Bonjour']]) }, reply([['0-0', 'Hallo']]));
    start(core);
    core.emit('screen-translate-segments', { segments: [segment('Hello')], tileIndex: 0, done: true });
    for (let i = 0; i < 400 && core.callsOf('translate_screen_batch').length === 0; i++) await new Promise((ok) => setTimeout(ok, 5));
    o.changeLanguage('German');
    await settle(core);
    core.release('first');
    await settle(core);
    expect(o.translated.value.map((t) => t.translation)).toEqual(['Hallo']);
    expect(core.callsOf('translate_screen_batch').map((c) => c.args.targetLang)).toEqual(['French', 'German']);
    stop();
  });

  it('without a hosted backend says so in the overlay before anything is captured', async () => {
    const { core, o, stop } = await overlay(null);
    const { NO_BACKEND_TEXT } = await import('../../src/views/screen-translate/model');
    for (const choose of [o.chooseZone, o.wholeScreen, o.retry]) {
      choose();
      await settle(core);
      expect([o.mode.value, o.message.value]).toEqual(['running', { kind: 'error', text: NO_BACKEND_TEXT }]);
    }
    expect(NO_BACKEND_TEXT).toContain('README');
    expect(core.calls.map((c) => c.cmd).filter((c) => c.startsWith('process_'))).toEqual([]);
    stop();
  });

  it('dims the display the window has, also when it was sized before the page listened', async () => {
    vi.resetModules();
    const core = installFakeCore({ label: 'screen-translate', backend: BACKEND });
    const { default: ScreenTranslateView } = await import('../../src/views/screen-translate');
    // The first render reads the window's first size; it is then sized to
    // its display without a resize event reaching the page.
    let reads = 0;
    const width = vi.spyOn(window, 'innerWidth', 'get').mockImplementation(() => (reads++ < 1 ? 800 : 1920));
    const height = vi.spyOn(window, 'innerHeight', 'get').mockImplementation(() => (reads < 2 ? 600 : 1080));
    const root = document.createElement('div');
    document.body.append(root);
    try {
      await act(async () => render(<ScreenTranslateView />, root));
      await settle(core);
      start(core);
      await settle(core);
      await act(async () => undefined);
      const dims = [...root.querySelectorAll<HTMLElement>('[data-dim]')].map((e) => [e.style.width, e.style.height]);
      expect(dims[0]).toEqual(['1920px', '0px']);
      expect(dims[3]).toEqual(['1920px', '780px']);
    } finally {
      render(null, root);
      root.remove();
      width.mockRestore();
      height.mockRestore();
    }
  });

  it('a capture failure shows its text; Escape leaves the selector for the choice, and quits elsewhere', async () => {
    const { core, o, stop } = await overlay();
    core.failNext('process_screen_translate', 'No screen found');
    o.wholeScreen();
    await settle(core);
    expect(o.message.value).toEqual({ kind: 'error', text: 'No screen found' });
    o.chooseZone();
    o.escape();
    expect(o.mode.value).toBe('choice');
    o.escape();
    await settle(core);
    expect(core.calls.map((c) => c.cmd).slice(-2)).toEqual(['enable_shortcuts', 'close_window']);
    stop();
  });
});

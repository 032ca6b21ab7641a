// Where each translation goes over the captured picture, how big its text is, and which text
// colour reads on its backdrop. Pure computation on CSS pixels of the overlay window.

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface LayoutItem {
  id: string;
  bbox: Box;
  lineHeight: number;
  text: string;
}

export interface Viewport {
  w: number;
  h: number;
}

export interface LayoutBox {
  id: string;
  left: number;
  top: number;
  width: number;
  height: number;
  fontSize: number;
  clipped: boolean;
}

export type TextMeasure = (text: string, fontSize: number) => number;

export const FONT_FAMILY = "ui-sans-serif, system-ui, -apple-system, 'Segoe UI', sans-serif";
export const DARK_TEXT = '#0b1220';
export const LIGHT_TEXT = '#f8fafc';
const MIN_FONT = 10;
const MAX_FONT = 32;
const FONT_SHARE = 0.8;
const VIEWPORT_MARGIN = 8;
const NEIGHBOUR_GAP = 4;
const PAD_X = 6;
const PAD_Y = 2;
const FONT_STEP = 0.5;
export const LINE_FACTOR = 1.25;

let surface: CanvasRenderingContext2D | null | undefined;

/** Advance width of text at a size; 0 without a drawing surface. One surface for the page's life. */
export function measureTextWidth(text: string, fontSize: number): number {
  if (text === '') return 0;
  if (surface === undefined) {
    try {
      surface = document.createElement('canvas').getContext('2d');
    } catch {
      surface = null;
    }
  }
  if (!surface) return 0;
  surface.font = `${fontSize}px ${FONT_FAMILY}`;
  const w = surface.measureText(text).width;
  return Number.isFinite(w) ? w : 0;
}

const overlap = (a0: number, a1: number, b0: number, b1: number) => Math.max(0, Math.min(a1, b1) - Math.max(a0, b0));

type Margins = { left: number; right: number; top: number; bottom: number };

/** Two boxes apart on one axis: the facing margins keep at most half the gap each. */
function splitGap(aStart: number, aSize: number, bStart: number, bSize: number, ma: Margins, mb: Margins, before: 'left' | 'top', after: 'right' | 'bottom') {
  const gap = Math.max(bStart - (aStart + aSize), aStart - (bStart + bSize));
  if (gap < 0) return;
  const half = gap / 2;
  const [first, second] = aStart <= bStart ? [ma, mb] : [mb, ma];
  first[after] = Math.min(first[after], half);
  second[before] = Math.min(second[before], half);
}

/**
 * Where boxes go: inside the captured zone and the window (left, top, right, bottom), and how
 * far they may widen or grow (growRight, growBottom: also the window's margin short of its edges).
 */
function layoutBounds(viewport: Viewport, zone: Box | null | undefined) {
  const b = { left: 0, top: 0, right: viewport.w, bottom: viewport.h };
  if (zone && zone.w > 0 && zone.h > 0) {
    b.left = Math.max(b.left, zone.x);
    b.top = Math.max(b.top, zone.y);
    b.right = Math.min(b.right, zone.x + zone.w);
    b.bottom = Math.min(b.bottom, zone.y + zone.h);
  }
  return { ...b, growRight: Math.min(b.right, viewport.w - VIEWPORT_MARGIN), growBottom: Math.min(b.bottom, viewport.h - VIEWPORT_MARGIN) };
}

/**
 * Lines the drawn box breaks the text into at a width: at spaces where a line would overflow,
 * inside a word only when the word alone is wider (the box breaks long words), and at every
 * line break of the text. Counting stops past `limit` lines: a box shows no more than fit in it,
 * and a translation may be long.
 */
export function wrappedLineCount(text: string, fontSize: number, inner: number, measure: TextMeasure, limit = Infinity): number {
  const width = Math.max(1, inner);
  let lines = 0;
  for (const hard of text.split('\n')) {
    let line = '';
    lines += 1;
    for (const word of hard.split(' ')) {
      if (lines > limit) return lines;
      const joined = line === '' ? word : `${line} ${word}`;
      if (measure(joined, fontSize) <= width) {
        line = joined;
        continue;
      }
      if (line !== '') lines += 1;
      const alone = measure(word, fontSize);
      if (alone <= width) {
        line = word;
        continue;
      }
      // A word wider than the box fills whole lines and leaves its rest on the last one.
      lines += Math.ceil(alone / width) - 1;
      line = '';
    }
  }
  return Math.max(1, lines);
}

const textHeight = (lines: number, fontSize: number) => lines * fontSize * LINE_FACTOR + 2 * PAD_Y;
/** The most lines of a size that fit in a height. */
const linesIn = (height: number, fontSize: number) => Math.max(1, Math.floor((height - 2 * PAD_Y) / (fontSize * LINE_FACTOR)));

/**
 * Lines of one size on the screen come back from recognition a pixel or two apart in height (a
 * line with capitals and descenders against one without), and their boxes were drawn at as many
 * sizes. Items whose line heights lie within SAME_SIZE of the smallest of their run share the
 * median of their font caps; a translation that does not fit still shrinks on its own.
 */
const SAME_SIZE = 1.2;
function sharedCaps(caps: readonly number[], lineHeights: readonly number[]): number[] {
  const order = caps.map((_, i) => i).sort((a, b) => lineHeights[a] - lineHeights[b]);
  const out = [...caps];
  for (let start = 0; start < order.length; ) {
    let end = start + 1;
    const first = Math.max(0, lineHeights[order[start]]);
    while (end < order.length && lineHeights[order[end]] <= first * SAME_SIZE) end++;
    const run = order.slice(start, end).map((i) => caps[i]).sort((a, b) => a - b);
    const median = run[Math.floor(run.length / 2)];
    for (let k = start; k < end; k++) out[order[k]] = median;
    start = end;
  }
  return out;
}

/** zone: the captured rectangle in the window's CSS pixels; boxes stay inside it. */
export function layoutOverlayBoxes(items: readonly LayoutItem[], viewport: Viewport, measure: TextMeasure, zone?: Box | null): LayoutBox[] {
  const bounds = layoutBounds(viewport, zone);
  const margins = items.map((it): Margins => {
    const s = Math.max(0, it.lineHeight);
    const h = Math.max(2, 0.12 * s);
    const v = Math.max(1, 0.1 * s);
    return { left: h, right: h, top: v, bottom: v };
  });
  for (let i = 0; i < items.length; i++) {
    for (let j = i + 1; j < items.length; j++) {
      const A = items[i].bbox;
      const B = items[j].bbox;
      const ma = margins[i];
      const mb = margins[j];
      splitGap(A.x, A.w, B.x, B.w, ma, mb, 'left', 'right');
      splitGap(A.y, A.h, B.y, B.h, ma, mb, 'top', 'bottom');
    }
  }
  const base = items.map((it, i) => {
    const m = margins[i];
    const w = Math.max(0, it.bbox.w);
    const h = Math.max(0, it.bbox.h);
    const left = Math.max(bounds.left, it.bbox.x - m.left);
    const top = Math.max(bounds.top, it.bbox.y - m.top);
    // The margins stop at the zone's and the window's edges; a recognised box itself is kept whole.
    const right = Math.max(it.bbox.x + w, Math.min(it.bbox.x + w + m.right, bounds.right));
    const bottom = Math.max(it.bbox.y + h, Math.min(it.bbox.y + h + m.bottom, bounds.bottom));
    return {
      left,
      top,
      width: Math.max(0, right - left),
      height: Math.max(0, bottom - top),
      cap: Math.max(MIN_FONT, Math.min(FONT_SHARE * Math.max(0, it.lineHeight), MAX_FONT)),
      // A paragraph: the recognised text ran over more than one line.
      paragraph: it.lineHeight > 0 && Math.round(h / it.lineHeight) >= 2,
    };
  });
  const caps = sharedCaps(
    base.map((b) => b.cap),
    items.map((it) => (Number.isFinite(it.lineHeight) ? it.lineHeight : 0)),
  );
  base.forEach((b, i) => (b.cap = caps[i]));
  /** How far down item i may grow at a width: the zone's bottom, or 4 px before a box below. */
  const bottomLimit = (i: number, width: number, widthOf: (k: number) => number) => {
    const b = base[i];
    let limit = bounds.growBottom;
    base.forEach((J, k) => {
      if (k !== i && J.top >= b.top + b.height && overlap(b.left, b.left + width, J.left, J.left + widthOf(k)) > 0) {
        limit = Math.min(limit, J.top - NEIGHBOUR_GAP);
      }
    });
    return Math.max(b.height, limit - b.top);
  };
  const sized = items.map((it, i) => {
    const b = base[i];
    let limit = bounds.growRight;
    base.forEach((v, k) => {
      if (k !== i && v.left > b.left && overlap(b.top, b.top + b.height, v.top, v.top + v.height) > 0) {
        limit = Math.min(limit, v.left - NEIGHBOUR_GAP);
      }
    });
    const room = Math.max(b.width, limit - b.left);
    const needed = measure(it.text, b.cap) + 2 * PAD_X;
    if (needed <= room) return { width: Math.max(b.width, needed), font: b.cap, wraps: false };
    const inner = Math.max(1, room - 2 * PAD_X);
    // A paragraph wraps at the largest size whose lines fit below it; a single line shrinks to fit.
    const height = b.paragraph ? bottomLimit(i, room, (k) => base[k].width) : 0;
    for (let size = b.cap; size >= MIN_FONT; size -= FONT_STEP) {
      if (measure(it.text, size) <= inner) return { width: room, font: size, wraps: false };
      if (b.paragraph) {
        const fit = linesIn(height, size);
        if (wrappedLineCount(it.text, size, inner, measure, fit) <= fit && textHeight(fit, size) <= height) return { width: room, font: size, wraps: true };
      }
    }
    return { width: room, font: MIN_FONT, wraps: true };
  });
  return items.map((it, i) => {
    const b = base[i];
    const s = sized[i];
    let height = b.height;
    let clipped = false;
    if (s.wraps) {
      const available = bottomLimit(i, s.width, (k) => sized[k].width);
      const needed = textHeight(wrappedLineCount(it.text, s.font, s.width - 2 * PAD_X, measure, linesIn(available, s.font)), s.font);
      height = Math.max(b.height, Math.min(needed, available));
      clipped = needed > height + 0.001;
    }
    return { id: it.id, left: b.left, top: b.top, width: s.width, height, fontSize: s.font, clipped };
  });
}

const channel = (v: number) => {
  const c = v / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};

/** Dark text on light backdrops, light text on dark ones and where the colour is unknown. */
export function backdropTextColor(bg: string | null | undefined): string {
  if (!bg) return LIGHT_TEXT;
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(bg.trim());
  if (!m) return LIGHT_TEXT;
  const hex = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  const [r, g, b] = [0, 2, 4].map((k) => channel(parseInt(hex.slice(k, k + 2), 16)));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b > 0.5 ? DARK_TEXT : LIGHT_TEXT;
}

export interface ControlsPlace {
  left: number;
  top: number;
  /** The screen edge the controls sit at; the message goes on the side away from it. */
  edge: 'top' | 'bottom';
  align: 'left' | 'center' | 'right';
}

/** Distance of the control pill from the window's edges. */
export const CONTROLS_INSET = 12;
/** The message box's top edge below the pill's (mirrored when the pill sits at the bottom). */
export const MESSAGE_OFFSET = 68;
/** Height kept free for the message under the pill. */
const MESSAGE_SLOT = 28;

/**
 * Where the control pill goes: centred at the top unless a box lies under it or under the
 * message below it; then the first free one of the top corners and the bottom centre and
 * corners; when every place covers a box, the one covering the least of them. The places are
 * those of `area` (the whole window unless it spans several monitors: then one of them).
 */
export function placeControls(
  size: { w: number; h: number },
  boxes: readonly LayoutBox[],
  viewport: Viewport,
  area: { x: number; y: number; w: number; h: number } = { x: 0, y: 0, w: viewport.w, h: viewport.h },
): ControlsPlace {
  const slot = Math.max(size.h, MESSAGE_OFFSET + MESSAGE_SLOT);
  const lefts = {
    center: area.x + (area.w - size.w) / 2,
    left: area.x + CONTROLS_INSET,
    right: area.x + area.w - CONTROLS_INSET - size.w,
  };
  const places: ControlsPlace[] = [];
  for (const edge of ['top', 'bottom'] as const) {
    const top = edge === 'top' ? area.y + CONTROLS_INSET : area.y + area.h - CONTROLS_INSET - size.h;
    for (const align of ['center', 'left', 'right'] as const) places.push({ left: Math.max(0, lefts[align]), top: Math.max(0, top), edge, align });
  }
  const covered = (p: ControlsPlace) => {
    const top = p.edge === 'top' ? p.top : p.top + size.h - slot;
    return boxes.reduce(
      (sum, b) => sum + overlap(p.left, p.left + size.w, b.left, b.left + b.width) * overlap(top, top + slot, b.top, b.top + b.height),
      0,
    );
  };
  let best = places[0];
  let least = Infinity;
  for (const p of places) {
    const c = covered(p);
    if (c === 0) return p;
    if (c < least) [best, least] = [p, c];
  }
  return best;
}

export interface DimPanel {
  top: number;
  left: number;
  width: number;
  height: number;
}

export function overlayDimPanels(r: { x: number; y: number; width: number; height: number }, viewport: Viewport): DimPanel[] {
  const right = r.x + r.width;
  const bottom = r.y + r.height;
  return [
    { top: 0, left: 0, width: viewport.w, height: r.y },
    { top: r.y, left: 0, width: r.x, height: r.height },
    { top: r.y, left: right, width: Math.max(viewport.w - right, 0), height: r.height },
    { top: bottom, left: 0, width: viewport.w, height: Math.max(viewport.h - bottom, 0) },
  ];
}

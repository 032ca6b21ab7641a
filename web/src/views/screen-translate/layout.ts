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

export function layoutOverlayBoxes(items: readonly LayoutItem[], viewport: Viewport, measure: TextMeasure): LayoutBox[] {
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
    const left = Math.max(0, it.bbox.x - m.left);
    const top = Math.max(0, it.bbox.y - m.top);
    return {
      left,
      top,
      width: Math.max(0, it.bbox.x + w + m.right - left),
      height: Math.max(0, it.bbox.y + h + m.bottom - top),
      cap: Math.max(MIN_FONT, Math.min(FONT_SHARE * Math.max(0, it.lineHeight), MAX_FONT)),
    };
  });
  const sized = items.map((it, i) => {
    const b = base[i];
    let limit = viewport.w - VIEWPORT_MARGIN;
    base.forEach((v, k) => {
      if (k !== i && v.left > b.left && overlap(b.top, b.top + b.height, v.top, v.top + v.height) > 0) {
        limit = Math.min(limit, v.left - NEIGHBOUR_GAP);
      }
    });
    const room = Math.max(b.width, limit - b.left);
    const needed = measure(it.text, b.cap) + 2 * PAD_X;
    if (needed <= room) return { width: Math.max(b.width, needed), font: b.cap, wraps: false };
    const inner = Math.max(1, room - 2 * PAD_X);
    for (let size = b.cap; size >= MIN_FONT; size -= FONT_STEP) {
      if (measure(it.text, size) <= inner) return { width: room, font: size, wraps: false };
    }
    return { width: room, font: MIN_FONT, wraps: true };
  });
  return items.map((it, i) => {
    const b = base[i];
    const s = sized[i];
    let height = b.height;
    let clipped = false;
    if (s.wraps) {
      let bottomLimit = viewport.h - VIEWPORT_MARGIN;
      base.forEach((J, k) => {
        if (k !== i && J.top >= b.top + b.height && overlap(b.left, b.left + s.width, J.left, J.left + sized[k].width) > 0) {
          bottomLimit = Math.min(bottomLimit, J.top - NEIGHBOUR_GAP);
        }
      });
      const available = Math.max(b.height, bottomLimit - b.top);
      const inner = Math.max(1, s.width - 2 * PAD_X);
      const lines = Math.max(1, Math.ceil(measure(it.text, s.font) / inner));
      const needed = lines * s.font * LINE_FACTOR + 2 * PAD_Y;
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

// Where a full-screen overlay centres its controls. An overlay stretched over several monitors
// (where the desktop cannot tell which one the user works on) would put its centre on the join
// between two of them: there the controls go to the middle of one monitor, the primary one (else
// the first that the overlay covers).

/** A window's place in physical pixels. */
export interface Origin {
  x: number;
  y: number;
}

/** A rectangle in CSS pixels of the window. */
export interface Area {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Viewport {
  w: number;
  h: number;
}

/** A monitor as the core describes it, in physical pixels. */
export interface MonitorInfo {
  name?: unknown;
  position?: { x?: unknown; y?: unknown };
  size?: { width?: unknown; height?: unknown };
}

// A desktop has a handful; a longer list is not a real one and is cut.
const MOST_MONITORS = 64;

type Rect = { x: number; y: number; w: number; h: number };

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function rectOf(m: MonitorInfo | null | undefined): Rect | null {
  if (!m || typeof m !== 'object') return null;
  const x = num(m.position?.x);
  const y = num(m.position?.y);
  const w = num(m.size?.width);
  const h = num(m.size?.height);
  return x === null || y === null || w === null || h === null || w <= 0 || h <= 0 ? null : { x, y, w, h };
}

function overlap(a: Rect, b: Rect): Rect | null {
  const x = Math.max(a.x, b.x);
  const y = Math.max(a.y, b.y);
  const w = Math.min(a.x + a.w, b.x + b.w) - x;
  const h = Math.min(a.y + a.h, b.y + b.h) - y;
  return w > 0 && h > 0 ? { x, y, w, h } : null;
}

/**
 * The part of the window its centred controls go in: the whole window, unless it covers more than
 * one monitor; then its part over the primary monitor, or over the first it covers when the
 * primary is not under it. `origin` is the window's place and `scale` its physical pixels per CSS
 * pixel.
 */
export function controlsArea(
  monitors: readonly MonitorInfo[],
  primary: MonitorInfo | null,
  origin: Origin,
  scale: number,
  viewport: Viewport,
): Area {
  const whole = { x: 0, y: 0, w: viewport.w, h: viewport.h };
  const s = num(scale) !== null && scale > 0 ? scale : 1;
  const ox = num(origin?.x);
  const oy = num(origin?.y);
  if (ox === null || oy === null || !Array.isArray(monitors)) return whole;
  const win = { x: ox, y: oy, w: viewport.w * s, h: viewport.h * s };
  const covered: Rect[] = [];
  for (const m of monitors.slice(0, MOST_MONITORS)) {
    const r = rectOf(m);
    const part = r && overlap(win, r);
    if (part) covered.push(part);
  }
  if (covered.length < 2) return whole;
  const p = rectOf(primary);
  const pick = (p && overlap(win, p)) || covered[0];
  return { x: (pick.x - win.x) / s, y: (pick.y - win.y) / s, w: pick.w / s, h: pick.h / s };
}

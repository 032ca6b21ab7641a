// Where a full-screen overlay centres its controls. An overlay stretched over several monitors
// (where the desktop cannot tell which one the user works on) would put its centre on the join
// between two of them: there the controls go to the middle of the primary monitor.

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
  position?: { x?: number; y?: number };
  size?: { width?: number; height?: number };
}

/**
 * The part of the window its centred controls go in: its part over the primary monitor, or the
 * whole window where that is all of it or none of it (a window on another monitor). `origin` is
 * the window's place and `scale` its physical pixels per CSS pixel.
 */
export function controlsArea(primary: MonitorInfo | null, origin: { x: number; y: number } | null, scale: number, viewport: Viewport): Area {
  const s = scale > 0 ? scale : 1;
  const px = Number(primary?.position?.x);
  const py = Number(primary?.position?.y);
  const ox = Number(origin?.x);
  const oy = Number(origin?.y);
  const x0 = Math.max(px, ox);
  const y0 = Math.max(py, oy);
  const x1 = Math.min(px + Number(primary?.size?.width), ox + viewport.w * s);
  const y1 = Math.min(py + Number(primary?.size?.height), oy + viewport.h * s);
  // NaN fails these too.
  if (!(x1 > x0 && y1 > y0)) return { x: 0, y: 0, w: viewport.w, h: viewport.h };
  return { x: (x0 - ox) / s, y: (y0 - oy) / s, w: (x1 - x0) / s, h: (y1 - y0) / s };
}

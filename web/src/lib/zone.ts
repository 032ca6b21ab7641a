// The geometry of a drawn zone, kept apart from the component so it is tested as a table.

export interface Point {
  x: number;
  y: number;
}

/** A finished drag in CSS pixels of the window. */
export interface ZoneRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The rectangle between the drag's start and its latest point, whichever way it was drawn. */
export function zoneRect(start: Point, current: Point): ZoneRect {
  return {
    x: Math.min(start.x, current.x),
    y: Math.min(start.y, current.y),
    width: Math.abs(current.x - start.x),
    height: Math.abs(current.y - start.y),
  };
}

/** Both sides must exceed 5 px: a click or a sliver is a cancel, not a zone. */
export function zoneCompletes(r: ZoneRect): boolean {
  return r.width > 5 && r.height > 5;
}

export interface Panel {
  top: number;
  left: number;
  width?: number;
  height?: number;
  right?: number;
  bottom?: number;
}

/**
 * The four panels that dim all but the rectangle; edges given as CSS insets so they follow the
 * window without knowing its size.
 */
export function zoneDimPanels(r: ZoneRect): Panel[] {
  return [
    { top: 0, left: 0, right: 0, height: r.y },
    { top: r.y, left: 0, bottom: 0, width: r.x },
    { top: r.y, left: r.x + r.width, right: 0, bottom: 0 },
    { top: r.y + r.height, left: r.x, bottom: 0, width: r.width },
  ];
}

/**
 * A panel as inline style: the view library sets numbers as they are, and a length without its
 * unit is no length at all, so the browser would drop every edge but 0.
 */
export function panelStyle(p: object): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(p)) if (typeof v === 'number') out[k] = `${v}px`;
  return out;
}

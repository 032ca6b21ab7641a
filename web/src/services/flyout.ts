// The opener's side of the flyout: lists and menus run in the separate `flyout` window, which
// answers with "flyout-select" carrying the request id; any "flyout-closed" ends every request.
import { invoke, listen, type Unlisten } from '../bridge';
import { currentOuterPosition, currentScaleFactor } from '../bridge/geometry';
import { randomUuid } from '../lib/uuid';

export interface FlyoutAnchor {
  clientX: number;
  clientY: number;
  width: number;
  height: number;
  placement?: 'above';
}

export interface FlyoutRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** CSS pixels of the opener to physical screen pixels; halves round up. */
export function flyoutRect(anchor: FlyoutAnchor, scale: number, outer: { x: number; y: number }): FlyoutRect {
  const width = Math.round(anchor.width * scale);
  const height = Math.round(anchor.height * scale);
  const x = outer.x + Math.round(anchor.clientX * scale);
  let y = outer.y + Math.round(anchor.clientY * scale);
  if (anchor.placement === 'above') y -= height;
  return { x, y, width, height };
}

export async function openFlyout(anchor: FlyoutAnchor, payload: Record<string, unknown>): Promise<unknown> {
  const scale = await currentScaleFactor();
  const outer = await currentOuterPosition();
  const rect = flyoutRect(anchor, scale, outer);
  const reqId = randomUuid();
  await invoke('show_flyout', { ...rect, payload: { ...payload, reqId } });
  return new Promise((resolve) => {
    let settled = false;
    const removers: Unlisten[] = [];
    const keep = (u: Unlisten) => (settled ? u() : removers.push(u));
    const settle = (value: unknown) => {
      if (settled) return;
      settled = true;
      removers.forEach((u) => u());
      resolve(value);
    };
    void listen<{ reqId?: unknown; value?: unknown } | null>('flyout-select', (e) => {
      if (e.payload && e.payload.reqId === reqId) settle(e.payload.value ?? null);
    }).then(keep);
    void listen('flyout-closed', () => settle(null)).then(keep);
  });
}

// The part of an overlay window its centred controls go in, asked of the core: where the window
// spans several monitors, one of them (see controlsArea).
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { currentOuterPosition, currentScaleFactor } from '../bridge/geometry';
import { controlsArea, type Area, type MonitorInfo, type Viewport } from '../lib/controls-area';

/** The window's size in CSS pixels, as it changes. */
export function useViewport(): Viewport {
  const read = () => ({ w: window.innerWidth, h: window.innerHeight });
  const [viewport, setViewport] = useState(read);
  useEffect(() => {
    const onResize = () => setViewport(read());
    window.addEventListener('resize', onResize);
    // A size set before the listener came.
    onResize();
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return viewport;
}

/**
 * controlsArea for this window, asked of the core at every new size; null until it answered (the
 * controls wait for it rather than show across a join for a moment), the whole window when asking
 * fails.
 */
export function useControlsArea(viewport: Viewport): Area | null {
  const [area, setArea] = useState<Area | null>(null);
  useEffect(() => {
    let live = true;
    Promise.all([
      invoke<MonitorInfo[]>('plugin:window|available_monitors'),
      invoke<MonitorInfo | null>('plugin:window|primary_monitor'),
      currentOuterPosition(),
      currentScaleFactor(),
    ])
      .then(([monitors, primary, origin, scale]) => controlsArea(monitors, primary, origin, scale, viewport))
      .catch(() => ({ x: 0, y: 0, w: viewport.w, h: viewport.h }))
      .then((a) => {
        if (live) setArea(a);
      });
    return () => {
      live = false;
    };
  }, [viewport.w, viewport.h]);
  return area;
}

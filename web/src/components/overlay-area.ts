// The part of an overlay window its centred controls go in, asked of the core: where the window
// spans several monitors, the primary one (see controlsArea).
import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../bridge';
import { controlsArea, type Area, type MonitorInfo } from '../lib/controls-area';

/**
 * controlsArea for this window, asked of the core at once and at every new size; null until it
 * answered (the controls wait for it rather than show across a join for a moment), the whole
 * window when asking fails.
 */
export function useControlsArea(): Area | null {
  const [area, setArea] = useState<Area | null>(null);
  useEffect(() => {
    let asked = 0;
    const ask = () => {
      const n = ++asked;
      const viewport = { w: window.innerWidth, h: window.innerHeight };
      Promise.all(['primary_monitor', 'outer_position', 'scale_factor'].map((c) => invoke<unknown>(`plugin:window|${c}`)))
        .then(
          ([primary, origin, scale]) => controlsArea(primary as MonitorInfo, origin as { x: number; y: number }, Number(scale), viewport),
          () => controlsArea(null, null, 1, viewport),
        )
        // Only the answer for the latest size, and none once the page is gone.
        .then((a) => n === asked && setArea(a));
    };
    ask();
    window.addEventListener('resize', ask);
    return () => {
      asked = -1;
      window.removeEventListener('resize', ask);
    };
  }, []);
  return area;
}

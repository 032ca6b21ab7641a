import { useRef, useState } from 'preact/hooks';
import type { Area } from './controls-area';
import { panelStyle, zoneCompletes, zoneDimPanels, zoneRect, type Point, type ZoneRect } from './zone';

export interface ZoneSelectorProps {
  guideText: string;
  onComplete: (zone: ZoneRect) => void;
  onCancel: () => void;
  /** Where the guide is centred (one monitor of several); null hides it until that is known. */
  area: Area | null;
}

const DIM = 'rgba(15, 23, 42, 0.25)';
// Written out here rather than as one-off utility classes, which every window's style sheet would carry.
const GUIDE = {
  top: '24px',
  padding: '8px 20px',
  fontSize: '10px',
  letterSpacing: '0.3em',
  color: '#fff9',
  background: '#02061899',
  backdropFilter: 'blur(12px)',
  border: '1px solid #ffffff1a',
};

export function ZoneSelector({ guideText, onComplete, onCancel, area }: ZoneSelectorProps) {
  const [drag, setDrag] = useState<{ dragging: boolean; start: Point; current: Point }>({
    dragging: false,
    start: { x: 0, y: 0 },
    current: { x: 0, y: 0 },
  });
  // Handlers read the latest values at once: a release can follow a move before a render.
  const live = useRef(drag);
  const update = (next: typeof drag) => {
    live.current = next;
    setDrag(next);
  };
  const onDown = (e: MouseEvent) => {
    if (e.button === 2) {
      onCancel();
      return;
    }
    const p = { x: e.clientX, y: e.clientY };
    update({ dragging: true, start: p, current: p });
  };
  const onMove = (e: MouseEvent) => {
    if (live.current.dragging) update({ ...live.current, current: { x: e.clientX, y: e.clientY } });
  };
  const onUp = () => {
    const d = live.current;
    if (!d.dragging) return;
    update({ ...d, dragging: false });
    const r = zoneRect(d.start, d.current);
    if (zoneCompletes(r)) onComplete(r);
    else onCancel();
  };
  const r = zoneRect(drag.start, drag.current);
  const guide = area
    ? { ...GUIDE, top: `${area.y + 24}px`, left: `${area.x + area.w / 2}px` }
    : { ...GUIDE, left: '50%', visibility: 'hidden' };
  return (
    <div
      data-zone-selector
      class="relative h-screen w-screen select-none overflow-hidden bg-transparent"
      style={{ cursor: 'crosshair' }}
      onMouseDown={onDown}
      onMouseMove={onMove}
      onMouseUp={onUp}
      onContextMenu={(e) => e.preventDefault()}
    >
      {zoneDimPanels(r).map((p, i) => (
        <div key={i} data-dim class="absolute" style={{ ...panelStyle(p), background: DIM }} />
      ))}
      {drag.dragging ? (
        <svg class="pointer-events-none absolute inset-0 h-full w-full">
          <rect data-outline x={r.x} y={r.y} width={r.width} height={r.height} fill="none" stroke="#818cf8" stroke-width={2} stroke-dasharray="4 2" />
        </svg>
      ) : (
        <div data-guide class="pointer-events-none absolute -translate-x-1/2 rounded-full font-black uppercase" style={guide}>
          {guideText}
        </div>
      )}
    </div>
  );
}

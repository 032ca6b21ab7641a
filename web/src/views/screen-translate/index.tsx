import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Icon } from '../../lib/icons';
import { LanguagePicker } from '../../components/LanguagePicker';
import { useBlockDevtoolsKeys } from '../../lib/devtools-keys';
import { Backdrop } from '../../lib/Backdrop';
import { useControlsArea } from '../../components/overlay-area';
import type { Area } from '../../lib/controls-area';
import { ZoneSelector } from '../../lib/ZoneSelector';
import { panelStyle } from '../../lib/zone';
import { CONTROLS_INSET, MESSAGE_OFFSET, layoutOverlayBoxes, measureTextWidth, overlayDimPanels, placeControls, type ControlsPlace, type Viewport } from './layout';
import { createOverlay, type Overlay } from './model';
import { TranslatedBox } from './TranslatedBox';

const PILL = 'rounded-full border border-white/10 shadow-lg';
// One-off colours and sizes as inline styles: every window's style sheet would carry them as classes.
const PILL_LOOK = { background: 'rgb(2 6 24 / 0.8)', backdropFilter: 'blur(12px)' };
const BUTTON = 'rounded-full px-5 py-2.5 text-xs font-black uppercase text-white';
const BUTTON_LOOK = { letterSpacing: '0.2em' };
const ROUND = 'flex h-6 w-6 items-center justify-center rounded-full text-white';

function readViewport(): Viewport {
  const w = window.innerWidth;
  const h = window.innerHeight;
  return w > 0 && h > 0 ? { w, h } : { w: 1920, h: 1080 };
}

function Target({ o }: { o: Overlay }) {
  return (
    <>
      <span class="uppercase text-slate-400" style={{ fontSize: '9px', letterSpacing: '.25em' }}>
        Target
      </span>
      <LanguagePicker variant="ghost" label="Target language" currentLang={o.targetLang.value} recentLangs={[]} onSelect={o.changeLanguage} />
    </>
  );
}

// Centred on one monitor where the window spans several; shown once it is known which.
const areaStyle = (area: Area | null): Record<string, string> =>
  area ? { left: `${area.x}px`, top: `${area.y}px`, width: `${area.w}px`, height: `${area.h}px` } : { inset: '0', visibility: 'hidden' };

function Choice({ o, area }: { o: Overlay; area: Area | null }) {
  return (
    <div data-choice class="relative h-screen w-screen" onClick={() => void o.quit()}>
      <div class="absolute flex items-center justify-center" style={areaStyle(area)}>
        <div class="flex flex-col items-center gap-3" onClick={(e) => e.stopPropagation()}>
          <div class={`flex items-center gap-2 px-3 py-1.5 ${PILL}`} style={PILL_LOOK}>
            <Target o={o} />
          </div>
          <div class={`flex items-center gap-2 p-2 ${PILL}`} style={PILL_LOOK}>
            <button type="button" data-choose="zone" class={`${BUTTON} st-zone`} style={BUTTON_LOOK} onClick={o.chooseZone}>
              Zone
            </button>
            <button type="button" data-choose="whole" class={`${BUTTON} st-plain`} style={BUTTON_LOOK} onClick={o.wholeScreen}>
              Whole Screen
            </button>
            <button type="button" data-choose="snipe" class={`${BUTTON} st-plain`} style={BUTTON_LOOK} onClick={o.snipe}>
              Snipe
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}

function Message({ o }: { o: Overlay }) {
  const m = o.message.value;
  if (!m) return null;
  if (m.kind === 'error') {
    return (
      <div data-message="error" class="rounded px-4 py-2 text-sm text-white" style={{ background: 'rgb(130 24 26 / 0.8)' }}>
        {m.text}
      </div>
    );
  }
  return (
    <div data-message={m.kind} class="flex items-center gap-2 rounded-full px-3 py-1.5 text-white"
      style={{ fontSize: '10px', background: 'rgb(2 6 24 / 0.7)', backdropFilter: 'blur(8px)', opacity: m.kind === 'finished' ? 0.7 : 1 }}>
      {m.sign === 'spin' && <span class="h-3 w-3 animate-spin rounded-full border-2 border-slate-600 border-t-indigo-400" />}
      {m.sign === 'check' && <Icon d="M20 6 9 17l-5-5" size={12} strokeWidth={3} class="text-emerald-400" />}
      {m.text}
    </div>
  );
}

// Before the pill is measured: about its size with the default language.
const PILL_GUESS = { w: 240, h: 36 };

/** The message box beside the pill, on the side away from the screen edge it sits at. */
function messageStyle(place: ControlsPlace, size: { w: number; h: number }, viewport: Viewport, area: Area): Record<string, string> {
  const style: Record<string, string> =
    place.edge === 'top' ? { top: `${place.top + MESSAGE_OFFSET}px` } : { bottom: `${viewport.h - place.top - size.h + MESSAGE_OFFSET}px` };
  if (place.align === 'left') style.left = `${place.left}px`;
  else if (place.align === 'right') style.right = `${viewport.w - area.x - area.w + CONTROLS_INSET}px`;
  else Object.assign(style, { left: `${place.left + size.w / 2}px`, transform: 'translateX(-50%)' });
  return style;
}

function Running({ o, viewport, area }: { o: Overlay; viewport: Viewport; area: Area | null }) {
  const s = o.scale.value;
  const rect = o.captureRect.value;
  const translated = o.translated.value;
  // The captured rectangle in this window's CSS pixels: the picture's place and the boxes' bounds.
  const zone = rect ? { x: rect.x / s, y: rect.y / s, w: rect.w / s, h: rect.h / s } : null;
  const boxes = useMemo(
    () =>
      layoutOverlayBoxes(
        translated.map((t) => ({
          id: t.id,
          bbox: { x: t.bbox.x / s, y: t.bbox.y / s, w: t.bbox.w / s, h: t.bbox.h / s },
          lineHeight: t.lineHeight / s,
          text: t.translation,
        })),
        viewport,
        measureTextWidth,
        zone,
      ),
    [translated, s, viewport, zone?.x, zone?.y, zone?.w, zone?.h],
  );
  // The pill's size changes with the language shown in it: measured after every drawing.
  const pill = useRef<HTMLDivElement>(null);
  const [pillSize, setPillSize] = useState(PILL_GUESS);
  useLayoutEffect(() => {
    const el = pill.current;
    if (!el || el.offsetWidth <= 0 || el.offsetHeight <= 0) return;
    if (el.offsetWidth !== pillSize.w || el.offsetHeight !== pillSize.h) setPillSize({ w: el.offsetWidth, h: el.offsetHeight });
  });
  const inside = area ?? { x: 0, y: 0, w: viewport.w, h: viewport.h };
  const place = useMemo(() => placeControls(pillSize, boxes, viewport, inside), [pillSize, boxes, viewport, inside.x, inside.y, inside.w, inside.h]);
  const byId = new Map(translated.map((t) => [t.id, t]));
  const pic = o.picture.value && zone ? { x: zone.x, y: zone.y, width: zone.w, height: zone.h } : null;
  return (
    <div data-running class="relative h-screen w-screen select-text overflow-hidden">
      {pic && (
        <>
          <img
            data-picture
            src={o.picture.value ?? ''}
            alt=""
            draggable={false}
            class="pointer-events-none absolute select-none"
            style={{ left: `${pic.x}px`, top: `${pic.y}px`, width: `${pic.width}px`, height: `${pic.height}px` }}
          />
          {overlayDimPanels(pic, viewport).map((p, i) => (
            <div key={i} data-dim class="pointer-events-none absolute" style={{ ...panelStyle(p), background: 'rgba(15, 23, 42, 0.55)' }} />
          ))}
        </>
      )}
      {boxes.map((b) => {
        const seg = byId.get(b.id);
        return seg ? <TranslatedBox key={b.id} box={b} segment={seg} /> : null;
      })}
      <div
        ref={pill}
        data-controls={`${place.edge}-${place.align}`}
        class={`absolute flex items-center gap-2 px-3 py-1.5 ${PILL}`}
        style={{ ...PILL_LOOK, left: `${place.left}px`, top: `${place.top}px` }}
      >
        <Target o={o} />
        <button type="button" title="Retry" class={`${ROUND} st-retry`} onClick={o.retry}>
          <Icon d="M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5" size={12} strokeWidth={2.5} />
        </button>
        <button type="button" title="Quit" class={`${ROUND} st-quit`} onClick={() => void o.quit()}>
          <Icon name="close" size={12} strokeWidth={2.5} />
        </button>
      </div>
      <div class="absolute" style={messageStyle(place, pillSize, viewport, inside)}>
        <Message o={o} />
      </div>
    </div>
  );
}

export default function ScreenTranslateView() {
  useBlockDevtoolsKeys();
  const [o] = useState(createOverlay);
  const [viewport, setViewport] = useState(readViewport);
  useEffect(() => {
    const stop = o.start();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      o.escape();
    };
    const onResize = () => setViewport(readViewport());
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('resize', onResize);
    // The core sizes the window to its display while the page loads: a
    // resize before this listener came is read here, or the dimming and the
    // boxes keep the first size (an 800 x 600 corner of the screen).
    onResize();
    return () => {
      stop();
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('resize', onResize);
    };
  }, [o]);
  const area = useControlsArea();
  const mode = o.mode.value;
  return (
    <div data-view="screen-translate" data-mode={mode} class="relative h-screen w-screen">
      <Backdrop label="screen-translate" generation={o.backdropGeneration.value} />
      {mode === 'choice' && <Choice o={o} area={area} />}
      {mode === 'selecting' && <ZoneSelector guideText="Drag to select a zone" area={area} onComplete={o.zoneChosen} onCancel={() => (o.mode.value = 'choice')} />}
      {mode === 'running' && <Running o={o} viewport={viewport} area={area} />}
    </div>
  );
}

import { backdropTextColor, FONT_FAMILY, LIGHT_TEXT, LINE_FACTOR, type LayoutBox } from './layout';
import type { TranslatedSegment } from './logic';

/** One translation over the picture: drawn as text, cut at the box's edges, never overflowing. */
export function TranslatedBox({ box, segment }: { box: LayoutBox; segment: TranslatedSegment }) {
  const bg = segment.bg;
  const look = bg
    ? { background: bg, color: backdropTextColor(bg) }
    : { color: LIGHT_TEXT, background: '#020618d9', borderRadius: '6px', backdropFilter: 'blur(2px)' };
  return (
    <div
      data-box={box.id}
      class={`absolute overflow-hidden whitespace-pre-wrap break-words px-1.5 py-0.5 text-left ${bg ? '' : 'shadow-md'}`}
      title={box.clipped ? segment.translation : undefined}
      style={{
        left: `${box.left}px`,
        top: `${box.top}px`,
        width: `${box.width}px`,
        height: `${box.height}px`,
        fontFamily: FONT_FAMILY,
        fontSize: `${box.fontSize}px`,
        lineHeight: LINE_FACTOR,
        ...look,
      }}
    >
      {segment.translation}
    </div>
  );
}

import { Icon } from '../app/icons';
// Signs of the views' own controls, kept out of the entry so windows that draw none pay nothing.
const paths = {
  cut: 'M6 3a3 3 0 1 0 0 .1M6 15a3 3 0 1 0 0 .1M20 4 8 16M14 14l6 6',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  paste: 'M9 4h6v3H9zM7 5H5v16h14V5h-2M12 10v7m-3-3 3 3 3-3',
  insight: 'M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zm10 3-5-5',
  settings: 'M12 9a3 3 0 1 0 0 .1M12 2v4m0 12v4M2 12h4m12 0h4M5 5l3 3m8 8 3 3M5 19l3-3m8-8 3-3',
};

export type GlyphName = keyof typeof paths;

/** One of the signs above, drawn by the shared icon frame. */
// Any other name draws the gear, as the menu rows ask.
export const Glyph = ({ name, ...rest }: { name: GlyphName | string; size: number; class?: string; strokeWidth?: number }) => (
  <Icon d={paths[name as GlyphName] ?? paths.settings} {...rest} />
);

// The translator's own stroke signs, drawn by the shared icon.
import { Icon } from '../../lib/icons';

const SIGNS = {
  pin: 'M12 17v5M9 3h6l-1 7 4 4H6l4-4z',
  history: 'M12 7v5l3 3M3 12a9 9 0 1 0 3-6.7L3 8m0-5v5h5',
  snipe: 'M6 2v14a2 2 0 0 0 2 2h14M18 22V8a2 2 0 0 0-2-2H2',
  screen: 'M3 4h18v12H3zM8 20h8m-4-4v4',
  swap: 'M7 16V4m0 0L3 8m4-4 4 4m6 0v12m0 0 4-4m-4 4-4-4',
  bulb: 'M9 18h6m-5 4h4M12 2a7 7 0 0 0-4 12.7V17h8v-2.3A7 7 0 0 0 12 2z',
  sparkles: 'M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2zM19 3v4m-2-2h4',
  check: 'M20 6 9 17l-5-5',
  pen: 'M12 20h9M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z',
  octagon: 'M7.9 2h8.2L22 7.9v8.2L16.1 22H7.9L2 16.1V7.9zM12 8v4m0 4h.01',
  triangle: 'M12 3 2 21h20L12 3zm0 6v6m0 3v.01',
  gear: 'M12 9a3 3 0 1 0 0 .1M12 2v4m0 12v4M2 12h4m12 0h4M5 5l3 3m8 8 3 3M5 19l3-3m8-8 3-3',
  x: 'M6 6l12 12M18 6 6 18',
};

export type Sign = keyof typeof SIGNS;

export const S = ({ n, size = 14, cls }: { n: Sign; size?: number; cls?: string }) => <Icon d={SIGNS[n]} size={size} class={cls} />;

// A handful of stroke icons, drawn here to keep the bundle small.
const paths = {
  warning: 'M12 3 2 21h20L12 3zm0 6v6m0 3v.01',
  clipboard: 'M9 4h6v3H9zM7 5H5v16h14V5h-2',
  envelope: 'M3 6h18v12H3zm0 0 9 7 9-7',
  send: 'M22 2 11 13M22 2l-7 20-4-9-9-4z',
  close: 'M6 6l12 12M18 6 6 18',
};

export function Icon({ name, d, size, class: cls, strokeWidth = 2 }: { name?: keyof typeof paths; d?: string; size: number; class?: string; strokeWidth?: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width={strokeWidth}
      stroke-linecap="round"
      stroke-linejoin="round"
      class={cls}
      aria-hidden="true"
    >
      <path d={d ?? (name ? paths[name] : '')} />
    </svg>
  );
}

import { useEffect, useRef } from 'preact/hooks';

/**
 * The overlay's picture of the screen (desktops without a compositor), drawn into a canvas rather
 * than shown as an image. The script engine counts a canvas's pixels as memory of its page, so a
 * closed overlay's page, picture and all, weighs on the next collection as much as it holds; an
 * image's decoded pixels it does not see, and closed pages then stayed in the shared web process,
 * a picture of the screen each. The canvas says `data-drawn` once the picture is in (or there is
 * none): until then the window shows its own. A new `generation` asks for the picture the core
 * took since.
 */
export function Backdrop({ label, generation }: { label: string; generation: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const el = canvas.current!;
    let live = true;
    delete el.dataset.drawn;
    const drawn = () => live && (el.dataset.drawn = '');
    // No picture (a compositor shows the screen itself) fails to decode and leaves the page
    // transparent.
    fetch(`/__overlay-backdrop/${label}?n=${generation}`)
      .then((r) => r.blob())
      .then(createImageBitmap)
      .then((p) => {
        if (live) {
          el.width = p.width;
          el.height = p.height;
          el.getContext('2d')!.drawImage(p, 0, 0);
        }
        p.close();
        drawn();
      }, drawn);
    return () => {
      live = false;
    };
  }, [label, generation]);
  return <canvas ref={canvas} data-backdrop class="-z-10 pointer-events-none absolute inset-0 h-full w-full" />;
}

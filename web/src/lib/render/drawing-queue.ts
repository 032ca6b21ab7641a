// Long texts are drawn a piece at a time, one piece a task, so that a key or a click waits for
// one piece at most. One queue serves every text on the page (History draws many at once); a
// text far below what its scroll box shows waits until the box is scrolled near it.

/** One step of a text's drawing. */
export type DrawStep = () => void;

const queue: DrawStep[] = [];
let posted = false;

function run() {
  posted = false;
  const step = queue.shift();
  if (step) step();
  if (queue.length > 0) post();
}

function post() {
  if (posted) return;
  posted = true;
  setTimeout(run, 0);
}

/** Runs step in a task of its own, after the steps queued before it. */
export function queueDrawStep(step: DrawStep): () => void {
  queue.push(step);
  post();
  return () => {
    const at = queue.indexOf(step);
    if (at >= 0) queue.splice(at, 1);
  };
}

/** The nearest ancestor that scrolls vertically, or null for the window. */
export function scrollBoxOf(el: Element): Element | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === 'auto' || y === 'scroll') return p;
  }
  return null;
}

/**
 * Whether the bottom of el is within two heights of its scroll box (at least 1,000 px) below
 * what the box shows: near enough that the next piece is wanted.
 */
export function nearView(el: Element, box: Element | null): boolean {
  const bottom = el.getBoundingClientRect().bottom;
  const view = box ? box.getBoundingClientRect() : { top: 0, bottom: window.innerHeight, height: window.innerHeight };
  const margin = Math.max(1000, 2 * view.height);
  return bottom <= view.bottom + margin;
}

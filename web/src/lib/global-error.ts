// The last-resort panel for uncaught errors: built with plain DOM calls so it still works when
// the views are what broke. The message goes in as a text node, never as markup.

const WARNING_PATH = 'M12 3 2 21h20L12 3zm0 6v6m0 3v.01';

function el<K extends keyof HTMLElementTagNameMap>(tag: K, style: Partial<CSSStyleDeclaration>, text?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  Object.assign(node.style, style);
  if (text !== undefined) node.textContent = text;
  return node;
}

function warningIcon(size: number): SVGSVGElement {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  const attributes = {
    width: String(size),
    height: String(size),
    viewBox: '0 0 24 24',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '2',
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
  };
  for (const [name, value] of Object.entries(attributes)) svg.setAttribute(name, value);
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', WARNING_PATH);
  svg.appendChild(path);
  return svg;
}

export function showGlobalErrorPanel(message: string): void {
  const root = document.getElementById('root');
  if (!root) return;
  const page = el('div', {
    height: '100vh',
    width: '100vw',
    background: '#020617',
    color: '#e2e8f0',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    padding: '24px',
    boxSizing: 'border-box',
    fontFamily: 'system-ui, -apple-system, sans-serif',
  });
  page.setAttribute('data-global-error', '');
  const card = el('div', {
    maxWidth: '600px',
    width: '100%',
    background: '#0f172a',
    border: '1px solid #1e293b',
    borderRadius: '16px',
    boxShadow: '0 25px 50px -12px rgba(0,0,0,0.5)',
    overflow: 'hidden',
  });
  const header = el('div', {
    background: 'rgba(244, 63, 94, 0.1)',
    borderBottom: '1px solid rgba(244, 63, 94, 0.2)',
    padding: '24px',
    display: 'flex',
    alignItems: 'center',
    gap: '16px',
  });
  const badge = el('div', {
    width: '48px',
    height: '48px',
    borderRadius: '9999px',
    background: 'rgba(244, 63, 94, 0.2)',
    color: '#fb7185',
    display: 'flex',
    alignItems: 'center',
    justifyContent: 'center',
    flexShrink: '0',
  });
  badge.appendChild(warningIcon(24));
  const titles = el('div', {});
  titles.append(
    el('div', { fontSize: '18px', fontWeight: '900', letterSpacing: '-0.025em', color: '#fff', textTransform: 'uppercase' }, 'Mirel Connection Lost'),
    el(
      'div',
      { fontSize: '11px', fontWeight: '700', color: '#64748b', textTransform: 'uppercase', letterSpacing: '0.1em', marginTop: '4px' },
      'A fatal error occurred in the core',
    ),
  );
  header.append(badge, titles);
  const body = el('div', { padding: '24px' });
  const text = el(
    'div',
    {
      background: '#020617',
      padding: '16px',
      borderRadius: '8px',
      border: '1px solid #1e293b',
      fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, "Liberation Mono", "Courier New", monospace',
      fontSize: '13px',
      color: '#cbd5e1',
      lineHeight: '1.5',
      wordBreak: 'break-all',
      marginBottom: '24px',
    },
    message,
  );
  text.setAttribute('data-error-message', '');
  const actions = el('div', { display: 'flex', justifyContent: 'flex-end' });
  const restart = el(
    'button',
    {
      background: '#4f46e5',
      color: '#fff',
      border: 'none',
      padding: '10px 32px',
      borderRadius: '8px',
      fontWeight: '900',
      fontSize: '12px',
      textTransform: 'uppercase',
      letterSpacing: '0.05em',
      cursor: 'pointer',
      transition: 'all 0.2s',
      boxShadow: '0 10px 15px -3px rgba(79, 70, 229, 0.3)',
    },
    'Restart Mirel',
  );
  restart.type = 'button';
  restart.addEventListener('click', () => window.location.reload());
  actions.appendChild(restart);
  body.append(text, actions);
  card.append(header, body);
  page.appendChild(card);
  root.replaceChildren(page);
  // The zoom-in is played through the animation interface, so no style element (and no nonce) is needed.
  card.animate?.(
    [
      { opacity: 0, transform: 'scale(0.95)' },
      { opacity: 1, transform: 'scale(1)' },
    ],
    { duration: 300, easing: 'ease-out' },
  );
}

export function installGlobalErrorHandler(): void {
  window.addEventListener('error', (event: ErrorEvent) => {
    const message = event.error instanceof Error ? event.error.message : event.message || 'An unexpected error occurred';
    console.error('GLOBAL ERROR:', message, event.error);
    showGlobalErrorPanel(message);
  });
}

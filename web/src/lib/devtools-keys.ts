import { useEffect } from 'preact/hooks';

/** Key combinations that open the web view's developer tools or the page source. */
export function isDevtoolsKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>): boolean {
  const key = e.key.toLowerCase();
  const mod = e.ctrlKey || e.metaKey;
  if (key === 'f12') return true;
  if (mod && e.shiftKey && ['i', 'j', 'c', 'k'].includes(key)) return true;
  if (mod && e.altKey && ['i', 'j', 'c'].includes(key)) return true;
  return mod && !e.shiftKey && key === 'u';
}

export function useBlockDevtoolsKeys(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isDevtoolsKey(e)) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    const onMenu = (e: Event) => e.preventDefault();
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('contextmenu', onMenu);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('contextmenu', onMenu);
    };
  }, []);
}

import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { enableShortcuts } from '../../store/shortcuts';
import { useBlockDevtoolsKeys } from '../../lib/devtools-keys';
import { backdropUrl, ZoneSelector } from '../../lib/ZoneSelector';
import type { ZoneRect } from '../../lib/zone';

/** Shortcuts come back first, then the overlay goes; a failed re-enable does not keep it open. */
export async function cancelSnipe(): Promise<void> {
  await enableShortcuts();
  await invoke('close_window');
}

export function completeSnipe(zone: ZoneRect): Promise<unknown> {
  return invoke('process_snipe', { ...zone });
}

export default function SniperView() {
  useBlockDevtoolsKeys();
  // The window is new for every snipe, so one picture per page is enough.
  const [backdrop] = useState(() => backdropUrl('sniper', Date.now()));
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      void cancelSnipe();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  return (
    <div data-view="sniper" class="h-screen w-screen bg-cover" style={{ backgroundImage: `url(${backdrop})` }}>
      {/* Tells the window when the picture is in: it shows its own until then. */}
      <img data-backdrop src={backdrop} alt="" hidden />
      <ZoneSelector guideText="Drag to Snipe Text" onComplete={(z) => void completeSnipe(z)} onCancel={() => void cancelSnipe()} />
    </div>
  );
}

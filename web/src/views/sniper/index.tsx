import { useEffect } from 'preact/hooks';
import { invoke } from '../../bridge';
import { enableShortcuts } from '../../store/shortcuts';
import { useBlockDevtoolsKeys } from '../../lib/devtools-keys';
import { Backdrop } from '../../lib/Backdrop';
import { useControlsArea } from '../../components/overlay-area';
import { ZoneSelector } from '../../lib/ZoneSelector';
import type { ZoneRect } from '../../lib/zone';

/** Shortcuts come back first, then the overlay goes; a failed re-enable does not keep it open. */
export async function cancelSnipe(): Promise<void> {
  await enableShortcuts();
  await invoke('close_window');
}

export function completeSnipe(zone: ZoneRect): Promise<unknown> {
  return invoke('process_snipe', { ...zone });
}

// The window is new for every snipe, so one picture per page is enough.
const generation = Date.now();

export default function SniperView() {
  useBlockDevtoolsKeys();
  const area = useControlsArea();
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
    <div data-view="sniper">
      <Backdrop label="sniper" generation={generation} />
      <ZoneSelector guideText="Drag to Snipe Text" area={area} onComplete={(z) => void completeSnipe(z)} onCancel={() => void cancelSnipe()} />
    </div>
  );
}

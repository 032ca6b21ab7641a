import { block_devtools_keys } from '../../lib/window-helpers';

// FIXME: placeholder until the settings view is built; it names its label so routing can be seen.
export default function SettingsView() {
  block_devtools_keys();
  return (
    <div data-view="settings" class="flex h-full w-full items-center justify-center text-sm font-bold uppercase tracking-widest text-slate-300">
      settings
    </div>
  );
}

import { block_devtools_keys } from '../../lib/window-helpers';

// FIXME: placeholder until the updater view is built; it names its label so routing can be seen.
export default function UpdaterView() {
  block_devtools_keys();
  return (
    <div data-view="updater" class="flex h-full w-full items-center justify-center text-sm font-bold uppercase tracking-widest text-slate-300">
      updater
    </div>
  );
}

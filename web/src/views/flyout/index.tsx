// FIXME: placeholder until the flyout view is built; it names its label so routing can be seen.
export default function FlyoutView() {
  return (
    <div data-view="flyout" class="flex h-full w-full items-center justify-center text-sm font-bold uppercase tracking-widest text-slate-300">
      flyout
    </div>
  );
}

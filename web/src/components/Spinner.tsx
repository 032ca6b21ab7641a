import { store } from '../store/app-store';

export function Spinner() {
  const still = !store.hardwareAcceleration.value;
  return (
    <div class="relative h-12 w-12" role="status" aria-label="Loading" data-still={still ? 'true' : undefined}>
      <div class={`absolute inset-0 rounded-full border-4 border-indigo-500/20 ${still ? '' : 'animate-ping'}`} />
      <div
        class={`absolute inset-0 rounded-full border-4 border-indigo-400 ${still ? '' : 'animate-pulse shadow-[0_0_15px_rgba(99,102,241,0.3)]'}`}
      />
    </div>
  );
}

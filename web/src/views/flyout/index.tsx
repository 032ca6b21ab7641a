import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../../bridge';
import { Icon } from '../../lib/icons';
import { answerFlyout, closeFlyout } from '../../services/flyout-answer';
import { matchingLanguages } from '../../lib/languages';

type Payload = Record<string, unknown> & { kind?: unknown; reqId?: unknown };
type MenuRow = { label: string; icon: string; action: string };

// Menu signs by name; any other name draws the gear.
const SIGNS: Record<string, string> = {
  cut: 'M6 3a3 3 0 1 0 0 .1M6 15a3 3 0 1 0 0 .1M20 4 8 16M14 14l6 6',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  paste: 'M9 4h6v3H9zM7 5H5v16h14V5h-2M12 10v7m-3-3 3 3 3-3',
  insight: 'M11 18a7 7 0 1 0 0-14 7 7 0 0 0 0 14zm10 3-5-5',
  settings: 'M12 9a3 3 0 1 0 0 .1M12 2v4m0 12v4M2 12h4m12 0h4M5 5l3 3m8 8 3 3M5 19l3-3m8-8 3-3',
};

function asRows(items: unknown): MenuRow[] {
  return Array.isArray(items) ? items.filter((i): i is MenuRow => !!i && typeof i === 'object') : [];
}

const asList = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function LanguageList({ payload, search, setSearch }: { payload: Payload; search: string; setSearch: (s: string) => void }) {
  const current = payload.current;
  const recent = asList(payload.recent);
  const names = matchingLanguages(search);
  // Typing goes to the search box as soon as a list opens, however its payload arrived.
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => box.current?.focus(), [payload]);
  const item = (name: string, key: string) => (
    <button key={key} type="button" data-lang={name} class={name === current ? 'fly-lang on' : 'fly-lang'}>
      {name}
    </button>
  );
  const heading = (text: string) => <div class="fly-head">{text}</div>;
  return (
    <>
      <div class="fly-bar">
        <input
          ref={box}
          type="text"
          placeholder="Search..."
          value={search}
          onInput={(e) => setSearch(e.currentTarget.value)}
          onKeyDown={(e) => {
            // Enter takes the one name left; with several or none it does nothing.
            if (e.key === 'Enter' && names.length === 1) void answerFlyout(payload.reqId, names[0]);
          }}
          class="fly-search"
        />
      </div>
      <div
        class="fly-list"
        onClick={(e) => {
          // One handler for every item: the clicked item's name is the answer.
          const name = (e.target as HTMLElement).getAttribute('data-lang');
          if (name !== null) void answerFlyout(payload.reqId, name);
        }}
      >
        {search === '' && recent.length > 0 && (
          <div class="mb-2">
            {heading('Recent')}
            {recent.map((n, i) => item(n, `r${i}`))}
            <div class="fly-rule" />
          </div>
        )}
        {search === '' && heading('All')}
        {names.map((n) => item(n, n))}
        {names.length === 0 && <div class="fly-none">No results</div>}
      </div>
    </>
  );
}

function Menu({ payload }: { payload: Payload }) {
  const rows = asRows(payload.items);
  if (payload.showSettings === true) rows.push({ label: 'Settings', icon: 'settings', action: 'settings' });
  return (
    <div class="py-1">
      {rows.map((r, i) => (
        <button
          key={i}
          type="button"
          data-action={r.action}
          class="fly-row"
          onClick={() => void answerFlyout(payload.reqId, r.action)}
        >
          <Icon d={SIGNS[r.icon] ?? SIGNS.settings} size={12} />
          {r.label}
        </button>
      ))}
    </div>
  );
}

function ToneHint({ payload }: { payload: Payload }) {
  return (
    <div class="p-2.5">
      <p class="fly-note">Set your custom tone in Settings</p>
      <button
        type="button"
        class="fly-hint"
        onClick={() => void answerFlyout(payload.reqId, 'open-settings')}
      >
        Open Settings
      </button>
    </div>
  );
}

export default function FlyoutView() {
  const [payload, setPayload] = useState<Payload | null>(null);
  const [search, setSearch] = useState('');

  useEffect(() => {
    // The core may have sent the first payload before this page listened.
    invoke<Payload | null>('get_flyout_content').then((p) => p && setPayload(p), () => undefined);
    const registered = listen<Payload>('flyout-content', (e) => {
      setSearch('');
      setPayload(e.payload && typeof e.payload === 'object' ? e.payload : null);
    });
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      void closeFlyout().catch(() => undefined);
    };
    window.addEventListener('keydown', onKey);
    return () => {
      // Also removes a listener whose registration completes after the view went away.
      void registered.then((u) => u());
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  if (!payload) return <div data-view="flyout" class="h-full w-full bg-transparent" />;
  const kind = payload.kind;
  return (
    <div data-view="flyout" class="fly-frame">
      {kind === 'language-list' ? (
        <LanguageList payload={payload} search={search} setSearch={setSearch} />
      ) : kind === 'menu' ? (
        <Menu payload={payload} />
      ) : (
        <ToneHint payload={payload} />
      )}
    </div>
  );
}

import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, type Unlisten } from '../../bridge';
import { Glyph } from '../../lib/glyphs';
import { answer_flyout, close_flyout } from '../../lib/flyout-answer';
import { matchingLanguages } from '../../lib/languages';

type Payload = Record<string, unknown> & { kind?: unknown; reqId?: unknown };
type MenuRow = { label: string; icon: string; action: string };

function asRows(items: unknown): MenuRow[] {
  return Array.isArray(items) ? items.filter((i): i is MenuRow => !!i && typeof i === 'object') : [];
}

const asList = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function LanguageList({ payload, search, setSearch, inputRef }: { payload: Payload; search: string; setSearch: (s: string) => void; inputRef: { current: HTMLInputElement | null } }) {
  const current = payload.current;
  const recent = asList(payload.recent);
  const names = matchingLanguages(search);
  const item = (name: string, key: string) => (
    <button
      key={key}
      type="button"
      data-lang={name}
      class={name === current ? 'fly-lang on' : 'fly-lang'}
      onClick={() => void answer_flyout(payload.reqId, name)}
    >
      {name}
    </button>
  );
  const heading = (text: string) => <div class="fly-head">{text}</div>;
  return (
    <>
      <div class="shrink-0 border-b border-slate-700/50 p-2">
        <input
          ref={inputRef}
          type="text"
          placeholder="Search..."
          value={search}
          onInput={(e) => setSearch(e.currentTarget.value)}
          class="fly-search"
        />
      </div>
      <div class="flex-1 overflow-y-auto p-1">
        {search === '' && recent.length > 0 && (
          <div class="mb-2">
            {heading('Recent')}
            {recent.map((n, i) => item(n, `r${i}`))}
            <div class="mx-2 my-1 h-px bg-slate-700/50" />
          </div>
        )}
        {search === '' && heading('All')}
        {names.map((n) => item(n, n))}
        {names.length === 0 && <div class="p-2 text-center text-[10px] italic text-slate-500">No results</div>}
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
          onClick={() => void answer_flyout(payload.reqId, r.action)}
        >
          <Glyph name={r.icon} size={12} />
          {r.label}
        </button>
      ))}
    </div>
  );
}

function ToneHint({ payload }: { payload: Payload }) {
  return (
    <div class="p-2.5">
      <p class="mb-2 text-[9px] leading-snug text-slate-300">Set your custom tone in Settings</p>
      <button
        type="button"
        class="fly-hint"
        onClick={() => void answer_flyout(payload.reqId, 'open-settings')}
      >
        Open Settings
      </button>
    </div>
  );
}

export default function FlyoutView() {
  const [payload, setPayload] = useState<Payload | null>(null);
  const [search, setSearch] = useState('');
  const inputRef = useRef<HTMLInputElement | null>(null);

  useEffect(() => {
    let alive = true;
    let unlisten: Unlisten | null = null;
    // The core may have sent the first payload before this page listened.
    invoke<Payload | null>('get_flyout_content').then(
      (p) => alive && p && typeof p === 'object' && setPayload(p),
      () => undefined,
    );
    void listen<Payload>('flyout-content', (e) => {
      setSearch('');
      setPayload(e.payload && typeof e.payload === 'object' ? e.payload : null);
      requestAnimationFrame(() => inputRef.current?.focus());
    }).then((u) => (alive ? (unlisten = u) : u()));
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      void close_flyout().catch(() => undefined);
    };
    window.addEventListener('keydown', onKey);
    return () => {
      alive = false;
      unlisten?.();
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  if (!payload) return <div data-view="flyout" class="h-full w-full bg-transparent" />;
  const kind = payload.kind;
  return (
    <div data-view="flyout" class="fly-frame">
      {kind === 'language-list' ? (
        <LanguageList payload={payload} search={search} setSearch={setSearch} inputRef={inputRef} />
      ) : kind === 'menu' ? (
        <Menu payload={payload} />
      ) : (
        <ToneHint payload={payload} />
      )}
    </div>
  );
}

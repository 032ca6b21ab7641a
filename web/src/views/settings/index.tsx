// The settings window: one scrolling page; every control saves at once through the store. The
// window's own state and actions live in the model; this draws them.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { LanguagePicker } from '../../components/LanguagePicker';
import { MinimizeButton, useBlockDevtoolsKeys, dragStrip, useWindowKeys } from '../../components/window-helpers';
import {
  setCustomPrompt,
  setGhostAlwaysOnTop,
  setInsightLang,
  setKeepGhostOpen,
  setOcrHighPrecision,
  setScreenCaptureMode,
  setSnipeShortcut,
  setSummonShortcut,
  setTranslateScreenShortcut,
  setTranslationTone,
} from '../../store/actions';
import { store } from '../../store/app-store';
import { checkForUpdates } from '../../store/settings-loader';
import { TONES } from '../../lib/ai';
import { CUSTOM_TONE_LIMIT, accelerationSwitchShown, captureModes, restartBannerShown, startupLine } from './logic';
import { Identity, Support, TicketList } from './Account';
import { OwnKeys } from './OwnKeys';
import { Check, OptionRow, Section, Switch, fieldLabel } from './parts';
import { ShortcutRecorder } from './ShortcutRecorder';
import { useDraft } from './draft';
import { createSettingsView } from './model';
import { installTypedKeyOrder } from '../../lib/typed-keys';

// Before the view listens to keys: a key held up behind a click goes to its own field.
installTypedKeyOrder();


export default function SettingsView() {
  useBlockDevtoolsKeys();
  const { DragHandle, preventDrag } = dragStrip(24);
  const { handleKeyDown } = useWindowKeys();
  const viewRef = useRef<HTMLDivElement>(null);
  const [m] = useState(createSettingsView);
  const customTone = useDraft(store.customPrompt.value, setCustomPrompt, null, undefined, 'custom-tone');

  useEffect(() => m.start(), [m]);
  useEffect(() => {
    viewRef.current?.focus();
    // Escape hides the window wherever the focus is (the recorder withholds its own keys).
    window.addEventListener('keydown', handleKeyDown);
    return () => window.removeEventListener('keydown', handleKeyDown);
  }, [handleKeyDown]);

  const version = m.version.value;
  const savedBadge = m.savedBadge.value;
  const restarting = m.restarting.value;
  const autostart = { on: m.autostart.on.value, busy: m.autostart.busy.value };
  const tone = store.translationTone.value;
  const lastCheck = store.lastUpdateCheck.value;
  const userAgent = navigator.userAgent;

  return (
    <div ref={viewRef} tabIndex={-1} data-view="settings" class="relative h-full w-full bg-slate-900 text-white outline-none">
      <DragHandle />
      <MinimizeButton preventDrag={preventDrag} />
      <div class="h-full w-full overflow-y-auto p-8">
      <header class="pointer-events-none mb-6">
        <div class="flex items-center gap-3">
          {/* The icon's drawing itself: its 2084 px rendering, decoded anew at every open for a
              32 px picture, held back the first paint by a frame of 50-300 ms. */}
          <img src="/favicon.svg" alt="" style={{ width: '2rem' }} />
          <h1 class="text-3xl font-black tracking-tighter">Settings</h1>
          <span data-version class="font-mono text-[9px] font-bold text-slate-600">v{version}</span>
        </div>
        <p class="mt-1 text-sm text-slate-500">Configure your Mirel linguistic environment.</p>
        {savedBadge && (
          <div data-saved-badge class="mt-2 inline-flex animate-pulse items-center gap-1 rounded-full border border-emerald-500/30 bg-emerald-500/20 px-3 py-1 text-[10px] font-bold text-emerald-400">
            <Check /> Preferences Auto-Saved
          </div>
        )}
      </header>

      <div class="grid grid-cols-1 gap-6 md:grid-cols-2">
        <Identity />
        <Section id="translation" title="Translation" tile="A/あ">
          <div class={`${fieldLabel} mb-2`}>Default Target</div>
          <LanguagePicker variant="settings" label="Default Target" currentLang={store.targetLang.value} recentLangs={store.recentTargetLangs.value} onSelect={m.chooseTargetLang} preventDrag={preventDrag} />
        </Section>
        <Section id="insights" title="Insights & Suggestions">
          <div class={`${fieldLabel} mb-2`}>Communication Language</div>
          <LanguagePicker variant="settings" label="Communication Language" currentLang={store.insightLang.value} recentLangs={store.recentTargetLangs.value} onSelect={(l) => void setInsightLang(l)} preventDrag={preventDrag} />
          <div class="mt-1 text-[8px] italic text-slate-500">* Used for memory aids and cultural explanations.</div>
        </Section>

        <Section id="style" title="Translation Style" tile="T" wide>
          <div class={`${fieldLabel} mb-2`}>Tone</div>
          <div class="flex flex-wrap gap-2">
            {TONES.map((t) => (
              <button
                key={t}
                type="button"
                data-tone={t}
                aria-pressed={t === tone}
                class={`rounded-lg border px-3 py-1.5 text-[10px] font-bold uppercase ${t === tone ? 'border-indigo-500/50 bg-indigo-600/30 text-indigo-300' : 'border-slate-700 bg-slate-900 text-slate-400 hover:border-slate-500'}`}
                onClick={() => void setTranslationTone(t)}
              >
                {t}
              </button>
            ))}
          </div>
          {tone === 'custom' && (
            <div class="mt-4">
              <div class={`${fieldLabel} mb-2`}>Custom Tone</div>
              <div class="relative">
                <input
                  type="text"
                  aria-label="Custom Tone"
                  maxLength={CUSTOM_TONE_LIMIT}
                  placeholder="e.g. Pirate, Gen-Z..."
                  class="w-full rounded-lg border border-slate-700 bg-slate-900 px-3 py-2 pr-14 text-xs text-slate-200 outline-none focus:border-indigo-500"
                  value={customTone.value}
                  onInput={customTone.onInput}
                  onKeyDown={customTone.onKeyDown}
                  onBlur={customTone.onBlur}
                />
                <span class="absolute right-3 top-2 font-mono text-[10px] text-slate-500">
                  {customTone.value.length}/{CUSTOM_TONE_LIMIT}
                </span>
              </div>
              <div class="mt-1 text-[8px] italic text-slate-500">* A short custom tone label (max 20 chars), used only when Custom is the selected tone.</div>
            </div>
          )}
        </Section>

        <Section id="vision" title="Mirel Vision" wide>
          <div class="grid gap-3">
            <OptionRow title="High-Precision OCR (Cloud)" line="Sends lasso captures to Mistral OCR alongside the local pass." caps={false}>
              <Switch label="High-Precision OCR (Cloud)" on={store.ocrHighPrecision.value} onClick={() => void setOcrHighPrecision(!store.ocrHighPrecision.value)} />
            </OptionRow>
            <div class="rounded-xl border border-slate-800 bg-slate-900/50 p-4">
              <div class="text-xs font-bold uppercase">Screen Capture Mode</div>
              <div class="mb-3 text-[9px] text-slate-500">What "Translate Screen" grabs when triggered.</div>
              <div class="grid gap-2 md:grid-cols-2">
                {captureModes(userAgent).map((m) => {
                  const chosen = store.screenCaptureMode.value === m.id;
                  return (
                    <button
                      key={m.id}
                      type="button"
                      data-capture-mode={m.id}
                      aria-pressed={chosen}
                      class={`flex items-start gap-2 rounded-lg border p-3 text-left ${chosen ? 'border-indigo-500/50 bg-indigo-600/20' : 'border-slate-800 hover:border-slate-600'}`}
                      onClick={() => void setScreenCaptureMode(m.id)}
                    >
                      <span class={`mt-0.5 h-3 w-3 shrink-0 rounded-full border-2 ${chosen ? 'border-indigo-400 bg-indigo-400' : 'border-slate-600'}`} />
                      <span>
                        <span class="block text-xs font-bold">{m.label}</span>
                        <span class="block text-[9px] text-slate-500">{m.line}</span>
                      </span>
                    </button>
                  );
                })}
              </div>
            </div>
          </div>
        </Section>

        <OwnKeys />

        <Section id="system" title="System & Shortcuts" tile="⌨" wide big>
          <div class="mb-6 grid gap-x-8 gap-y-4 md:grid-cols-2">
            <ShortcutRecorder id="summon" label="Summon Ghost" shortcut={store.summonShortcut.value} fallback="Ctrl+Alt+Z" save={setSummonShortcut} />
            <ShortcutRecorder id="snipe" label="Screen Snipe" shortcut={store.snipeShortcut.value} fallback="Ctrl+Alt+S" save={setSnipeShortcut} />
            <ShortcutRecorder id="translate-screen" label="Translate Screen" shortcut={store.translateScreenShortcut.value} fallback="Ctrl+Alt+T" save={setTranslateScreenShortcut} />
          </div>
          <div class="grid gap-3">
            <OptionRow title="Launch on Startup" line={startupLine(userAgent)}>
              <Switch label="Launch on Startup" on={autostart.on} busy={autostart.busy} onClick={() => void m.toggleAutostart()} />
            </OptionRow>
            <OptionRow title="Keep qarn Open" line="Keep the ghost window visible when you click outside it (disables auto-hide).">
              <Switch label="Keep qarn Open" on={store.keepGhostOpen.value} onClick={() => void setKeepGhostOpen(!store.keepGhostOpen.value)} />
            </OptionRow>
            <OptionRow title="Always on Top" line="Float the ghost above other windows. Turn off to treat it like a normal window — it stays findable via Alt+Tab and the taskbar while open.">
              <Switch label="Always on Top" on={store.ghostAlwaysOnTop.value} onClick={() => void setGhostAlwaysOnTop(!store.ghostAlwaysOnTop.value)} />
            </OptionRow>
            {accelerationSwitchShown(userAgent) && (
              <OptionRow title="Hardware Acceleration" line="Uses your graphics card to render the interface. Turn this off if you see flickering or visual glitches. Takes effect after a restart.">
                <Switch label="Hardware Acceleration" on={store.hardwareAcceleration.value} onClick={m.toggleAcceleration} />
              </OptionRow>
            )}
            {restartBannerShown(m.baseline.value, store.hardwareAcceleration.value) && (
              <div data-restart-banner class="flex items-center justify-between gap-4 rounded-xl border border-amber-500/30 bg-amber-500/10 p-4 text-xs text-amber-300">
                <span>Restart qarn to apply. Takes a few seconds — your settings and history are safe.</span>
                <button type="button" disabled={restarting} class="rounded-lg bg-amber-600 px-3 py-1.5 font-bold text-white disabled:opacity-60" onClick={() => void m.restart()}>
                  {restarting ? 'Restarting...' : 'Restart now'}
                </button>
              </div>
            )}
            <OptionRow title="Software Updates" line={lastCheck ? 'Last checked: ' + new Date(lastCheck).toLocaleString() : 'Keep Qarn in peak condition.'}>
              <button
                type="button"
                disabled={store.isCheckingUpdate.value}
                class="flex items-center gap-2 rounded-lg border border-slate-700 bg-slate-800 px-3 py-1.5 text-xs font-bold text-slate-300 enabled:hover:bg-slate-700 disabled:opacity-60"
                onClick={() => void checkForUpdates(false)}
              >
                {store.isCheckingUpdate.value && <span class="h-3 w-3 animate-spin rounded-full border-2 border-slate-500 border-t-white" />}
                {store.isCheckingUpdate.value ? 'Checking...' : 'Check for Updates'}
              </button>
            </OptionRow>
          </div>
        </Section>
        <Support />
        <TicketList />
      </div>

      <div class="mt-6 flex justify-end">
        <button type="button" class="rounded-lg bg-indigo-600 px-6 py-2 text-sm font-bold hover:bg-indigo-500" onClick={() => invoke('close_window').catch(() => undefined)}>
          Done
        </button>
      </div>
      </div>
    </div>
  );
}

// "API Keys (BYOK)": provider, key, model, the key test and the features routed through the key.
// The key is shown only in its password field; it reaches the core through the secure-token
// command and the key test, never a toast or the page's storage.
import { useRef, useState } from 'preact/hooks';
import { invoke } from '../../bridge';
import { reasonText } from '../../lib/reason';
import { featureList, setByokApiKey, setByokEnabled, setByokFeature, setByokKeyValidated, setByokModel, setByokProvider } from '../../store/actions';
import { addToast, store } from '../../store/app-store';
import { Check, Section, Switch, fieldLabel } from './parts';
import { useDraft } from './draft';
import { PROVIDERS, keyTestFailureText, ownKeyView } from './logic';

export async function testKey(provider: string, key: string, savedModel: string): Promise<void> {
  if (key === '') {
    addToast('Enter an API key first.', 'warning');
    return;
  }
  addToast('Testing key...', 'info');
  try {
    const answer = await invoke<string>('test_byok_key', { provider, apiKey: key, model: savedModel === '' ? null : savedModel });
    addToast(typeof answer === 'string' ? answer : 'API key is valid.', 'success');
    await setByokKeyValidated(provider, true);
  } catch (err) {
    addToast(keyTestFailureText(reasonText(err), key), 'error');
  }
}

export function OwnKeys() {
  const provider = store.byokProvider.value;
  const view = ownKeyView({
    enabled: store.byokEnabled.value,
    provider,
    keys: store.byokKeys.value,
    models: store.byokModels.value,
    validated: store.byokKeyValidated.value,
  });
  const keyField = useDraft(view.key, (text) => setByokApiKey(provider, text), provider);
  // The model field shows the stored model again when the provider or the stored model changes,
  // decided while drawing: an effect would run a frame later and take back keys typed meanwhile.
  const [, redraw] = useState(0);
  const model = useRef({ provider, saved: view.savedModel, text: view.savedModel });
  if (model.current.provider !== provider || model.current.saved !== view.savedModel)
    model.current = { provider, saved: view.savedModel, text: view.savedModel };
  const typed = model.current.text;
  const setTyped = (text: string) => {
    model.current.text = text;
    redraw((n) => n + 1);
  };
  const dirty = typed !== view.savedModel;
  const info = PROVIDERS.find((p) => p.id === provider);

  // The key as typed is saved first, so the test runs on the key that is stored.
  const testTypedKey = async () => {
    await keyField.flush();
    await testKey(provider, store.byokKeys.value[provider] ?? '', store.byokModels.value[provider] ?? '');
  };

  const saveModel = async (fromEnter: boolean) => {
    if (!dirty) return;
    const model = typed.trim();
    if (fromEnter) addToast('Model saved for ' + provider, 'success');
    await setByokModel(provider, model);
    if (!fromEnter) addToast('Model saved for ' + provider, 'success');
  };

  return (
    <Section id="byok" title="API Keys (BYOK)" tile="K" tileClass="bg-teal-500/20 text-teal-300" wide>
      <div class="mb-4 rounded-xl border border-indigo-500/20 bg-gradient-to-r from-indigo-500/10 to-purple-500/10 p-4">
        <div class="text-xs font-bold text-indigo-200">Mirel Curated Models</div>
        <div class="text-[10px] text-slate-400">Mirel Models are tuned for translation speed, accuracy and safety filters. BYOK bypasses this curation.</div>
      </div>
      <div class="mb-4 flex items-center justify-between gap-4">
        <div>
          <div class="text-xs font-bold">Use My Own API Keys</div>
          <div class="text-[9px] text-slate-500">Costs billed directly by the provider.</div>
          {/* The hint's line stays when it is empty: the key row below must not move as it comes and goes. */}
          <div data-byok-hint={view.hint ? '' : undefined} class="mt-1 min-h-[13px] text-[9px] leading-[13px] text-amber-400">
            {view.hint}
          </div>
        </div>
        <Switch tone="teal" label="Use My Own API Keys" on={store.byokEnabled.value} disabled={!view.switchUsable} onClick={() => void setByokEnabled(!store.byokEnabled.value)} />
      </div>
      <div class={`${fieldLabel} mb-2`}>Provider</div>
      <div class="mb-4 flex flex-wrap gap-2">
        {PROVIDERS.map((p) => (
          <button
            key={p.id}
            type="button"
            data-provider={p.id}
            aria-pressed={p.id === provider}
            class={`rounded-lg border px-3 py-1.5 text-[10px] font-bold uppercase ${p.id === provider ? 'border-teal-500/50 bg-teal-600/30 text-teal-300' : 'border-slate-700 bg-slate-900 text-slate-400 hover:border-slate-500'}`}
            onClick={() => void setByokProvider(p.id)}
          >
            {p.text}
          </button>
        ))}
      </div>
      {provider !== '' && (
        <div class="mb-4 grid gap-4 md:grid-cols-2">
          <label class="block">
            <span class={fieldLabel}>API Key ({provider})</span>
            <div class="mt-2 flex gap-2">
              <input
                type="password"
                autocomplete="off"
                spellcheck={false}
                aria-label="API key"
                class="min-w-0 flex-1 rounded-lg border border-slate-700 bg-slate-900 px-3 py-2 font-mono text-xs text-slate-200 outline-none focus:border-teal-500"
                placeholder={`Paste your ${provider} API key...`}
                value={keyField.value}
                onInput={keyField.onInput}
                onKeyDown={keyField.onKeyDown}
                onBlur={keyField.onBlur}
              />
              <button type="button" data-key-test class="rounded-lg bg-teal-600 px-3 text-xs font-bold hover:bg-teal-500" onClick={() => void testTypedKey()}>
                Test
              </button>
            </div>
          </label>
          <label class="block">
            <span class={fieldLabel}>
              Model ID <span class="text-rose-400">required</span>
            </span>
            <div class="mt-2 flex gap-2">
              <input
                type="text"
                spellcheck={false}
                aria-label="Model ID"
                class="min-w-0 flex-1 rounded-lg border border-slate-700 bg-slate-900 px-3 py-2 font-mono text-xs text-slate-200 outline-none focus:border-teal-500"
                placeholder={info?.model ?? ''}
                value={typed}
                onInput={(e) => setTyped(e.currentTarget.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && dirty) {
                    e.preventDefault();
                    void saveModel(true);
                  }
                }}
              />
              <button type="button" disabled={!dirty} class="rounded-lg bg-slate-700 px-3 text-xs font-bold enabled:hover:bg-slate-600 disabled:opacity-50" onClick={() => void saveModel(false)}>
                {dirty ? 'Save' : 'Saved'}
              </button>
            </div>
            <div class="mt-1 text-[8px] italic text-slate-500">* Required — the model ID your key will route through. Press Enter or click Save to persist.</div>
          </label>
        </div>
      )}
      {store.byokEnabled.value && (
        <div data-byok-features class="rounded-xl border border-slate-800 bg-slate-900/50 p-4">
          <div class={`${fieldLabel} mb-2`}>Use my key for</div>
          {featureList
            .filter((f) => f.byok)
            .map((f) => {
              const on = store.byokFeatures.value[f.id] === true;
              const fixed = f.id === 'translation';
              return (
                <label key={f.id} class="flex items-center gap-2 py-1 text-xs">
                  <button
                    type="button"
                    role="checkbox"
                    aria-checked={on}
                    aria-label={f.label}
                    disabled={fixed}
                    class={`flex h-4 w-4 items-center justify-center rounded border ${on ? 'border-teal-600 bg-teal-600 text-white' : 'border-slate-600'} disabled:opacity-60`}
                    onClick={() => void setByokFeature(f.id, !on)}
                  >
                    {on && <Check size={10} />}
                  </button>
                  {f.label}
                  {fixed && <span class="text-[8px] italic text-slate-500">(always)</span>}
                </label>
              );
            })}
        </div>
      )}
    </Section>
  );
}

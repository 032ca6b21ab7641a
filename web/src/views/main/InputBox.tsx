// The input box with its clear button, the character counter and the part beyond the limit.
import { characterBudget } from '../../lib/ai';
import type { ViewRefs } from './fit';
import { excessPreview } from './logic';
import type { Translator } from './model';
import { S } from './signs';

export function InputBox({ t, refs }: { t: Translator; refs: ViewRefs }) {
  const inputText = t.inputText.value;
  const excess = excessPreview(inputText);
  const tooLong = excess !== null;
  return (
    <div ref={refs.inputBox} data-zone="input" class="relative">
      <textarea
        ref={refs.input}
        value={inputText}
        placeholder="Select text to translate..."
        class="max-h-[200px] min-h-[96px] w-full resize-none rounded-lg border border-slate-800 bg-slate-900/50 p-3 pb-6 text-sm text-slate-100 outline-none focus:border-indigo-500/50"
        style={{ height: `${Math.min(200, Math.max(96, 24 + 20 * (inputText.split('\n').length + Math.floor(inputText.length / 60))))}px` }}
        onInput={(e) => (t.inputText.value = e.currentTarget.value)}
      />
      <div class="absolute bottom-2 right-3 flex items-center gap-2 text-[10px]">
        {inputText !== '' && (
          <button type="button" title="Clear Text" class="text-slate-500 hover:text-white" onClick={t.clearInput}>
            <S n="x" size={10} />
          </button>
        )}
        <span data-counter class={tooLong ? 'font-bold text-rose-500' : 'text-slate-600'}>
          {inputText.length}/{characterBudget}
        </span>
      </div>
      {excess && (
        <div data-excess class="mt-1 text-[10px] text-rose-400">
          Limit Exceeded <s>{excess.shown}</s>
          {excess.more ? '...' : ''}
        </div>
      )}
    </div>
  );
}

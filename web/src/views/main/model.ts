// The translator's state and everything that changes it, put together from one module per
// concern. The components only draw these signals and hand clicks and keys to the actions; the
// actions read the signals at the moment they run, so a reply or an event always sees the
// output shown now.
import { choiceActions } from './choices';
import { lifecycleActions } from './lifecycle';
import { menuActions } from './menu';
import { paneActions } from './pane';
import { closePane, createTranslatorState } from './state';
import { translationActions } from './translate';

export { INSIGHT_TITLE, SUGGEST_TITLE, type InsightKind } from './pane';
export type { LoadingType } from './state';
export type { TranslateOptions } from './translate';
export type { MenuRequest } from './menu';
export type { TranslatorUi } from './lifecycle';

export function createTranslator() {
  const s = createTranslatorState();
  const translation = translationActions(s);
  const pane = paneActions(s);
  return {
    ...s,
    ...translation,
    ...pane,
    closePane: () => closePane(s),
    ...choiceActions(translation),
    ...menuActions(s, pane.lookupSelection),
    ...lifecycleActions(s, translation),
  };
}

export type Translator = ReturnType<typeof createTranslator>;

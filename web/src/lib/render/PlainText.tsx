// A model's reply shown as plain text: the form every renderer falls back to.
import { Component, type ComponentChildren } from 'preact';
import { leftOutNote, shownPart } from './shown-text';

/** Text as written; past the shown budget a line says how much is left out. */
export function PlainText({ text, budget }: { text: string; budget?: number }) {
  const { shown, left } = shownPart(text, budget);
  return (
    <>
      <p class="mb-2 whitespace-pre-wrap break-words text-[13px] leading-relaxed text-slate-300">{shown}</p>
      {left > 0 && <p data-left-out class="mb-2 text-[11px] italic text-slate-500">{leftOutNote(left)}</p>}
    </>
  );
}

/**
 * Draws its children, and the reply `text` as plain text instead once drawing them failed, so a
 * reply that breaks a renderer leaves the window working. A new text is drawn normally again.
 */
export class PlainOnFailure extends Component<{ text: string; children?: ComponentChildren }, { failed: string | null }> {
  state = { failed: null as string | null };

  componentDidCatch(error: unknown) {
    console.error('A reply could not be drawn; shown as plain text:', error);
    this.setState({ failed: this.props.text });
  }

  render() {
    return this.state.failed === this.props.text ? <PlainText text={this.props.text} /> : this.props.children;
  }
}

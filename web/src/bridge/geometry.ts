// The calling window's geometry, asked of the core. Apart from the bridge so that windows which
// never place anything do not carry it.
import { invoke, type PhysicalPosition } from './index';

/** Physical pixels per CSS pixel: asks the core, falls back to the value set at document start. */
export async function currentScaleFactor(): Promise<number> {
  try {
    const value = await invoke<number>('plugin:window|scale_factor');
    if (typeof value === 'number' && Number.isFinite(value) && value > 0) return value;
  } catch {
    // fall through to the document-start value
  }
  const initial = window.__QARN__?.scaleFactor;
  return typeof initial === 'number' && Number.isFinite(initial) && initial > 0 ? initial : 1;
}

export function currentOuterPosition(): Promise<PhysicalPosition> {
  return invoke<PhysicalPosition>('plugin:window|outer_position');
}

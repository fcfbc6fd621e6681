// Reordering session tabs by dragging: when to start, when to swap with a
// neighbour, and how far the dragged tab may slide.

/** A tab's left and right edges where the layout puts it. */
export interface Span {
  left: number;
  right: number;
}

export const DRAG_START_PX = 4;

/**
 * The swap the offset asks for, if any: past half the distance between the
 * right edges (to the right) or the left edges (to the left) of the tab and
 * its neighbour. `by` is how far the tab's place moves with it.
 */
export function dragSwap(spans: readonly Span[], at: number, offset: number): { to: number; by: number } | null {
  const me = spans[at];
  if (!me) return null;
  const next = spans[at + 1];
  if (next) {
    const d = next.right - me.right;
    if (offset > d / 2) return { to: at + 1, by: d };
  }
  const prev = spans[at - 1];
  if (prev) {
    const d = me.left - prev.left;
    if (offset < -d / 2) return { to: at - 1, by: -d };
  }
  return null;
}

/** The offset limited so the tab stays between the first tab's left edge and the last one's right edge. */
export function clampShift(spans: readonly Span[], at: number, offset: number): number {
  const me = spans[at];
  const first = spans[0];
  const last = spans[spans.length - 1];
  if (!me || !first || !last) return 0;
  return Math.min(Math.max(offset, first.left - me.left), last.right - me.right);
}

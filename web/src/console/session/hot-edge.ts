// In full screen the toolbar hides above the window: a pointer at the top
// edge brings it back, and one that wanders off it sends it away again.
import { useEffect, useState, type RefObject } from "react";

export const REVEAL_BAND = 6;
export const LEAVE_BAND = 48;
export const TOOLBAR_MARGIN = 32;

export interface EdgePointer {
  type: string;
  x: number;
  y: number;
  buttons: number;
}

export interface Box {
  left: number;
  right: number;
  bottom: number;
}

/** Whether the toolbar is revealed after a pointer move or press. */
export function afterPointer(revealed: boolean, p: EdgePointer, toolbar: Box | null): boolean {
  if (p.y <= REVEAL_BAND && (p.buttons === 0 || p.type === "pointerdown")) return true;
  if (!revealed || !toolbar) return revealed;
  const inside = p.x >= toolbar.left - TOOLBAR_MARGIN && p.x <= toolbar.right + TOOLBAR_MARGIN && p.y <= toolbar.bottom + TOOLBAR_MARGIN;
  return inside;
}

/** Whether the toolbar is revealed when the pointer left the document at this point. */
export function afterLeave(p: EdgePointer): boolean {
  return p.y <= LEAVE_BAND && p.buttons === 0;
}

/** Whether the hot edge reveals the toolbar; never while not active. */
export function useHotEdge(active: boolean, toolbar: RefObject<HTMLElement | null>, win: Window = window): boolean {
  const [revealed, setRevealed] = useState(false);
  useEffect(() => {
    setRevealed(false);
    if (!active) return;
    const rect = () => toolbar.current?.getBoundingClientRect() ?? null;
    const onPointer = (e: PointerEvent) =>
      setRevealed((r) => afterPointer(r, { type: e.type, x: e.clientX, y: e.clientY, buttons: e.buttons }, rect()));
    const onOut = (e: MouseEvent) => {
      if (e.relatedTarget) return;
      setRevealed(afterLeave({ type: e.type, x: e.clientX, y: e.clientY, buttons: e.buttons }));
    };
    win.addEventListener("pointermove", onPointer, true);
    win.addEventListener("pointerdown", onPointer, true);
    win.document.addEventListener("mouseout", onOut, true);
    return () => {
      win.removeEventListener("pointermove", onPointer, true);
      win.removeEventListener("pointerdown", onPointer, true);
      win.document.removeEventListener("mouseout", onOut, true);
    };
  }, [active, toolbar, win]);
  return active && revealed;
}

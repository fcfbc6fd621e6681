// The floating panel of every menu: it sits inside a menu anchor (the element
// holding the button and the panel), closes on a press outside that anchor
// or on Escape, and keeps its height inside the window.
import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";

export const POP_MIN_HEIGHT = 160;
export const POP_BOTTOM_MARGIN = 12;

export type CloseReason = "outside" | "escape";

export interface PopoverProps {
  className?: string;
  onClose(reason: CloseReason): void;
  children?: ReactNode;
}

/** The tallest the panel may be: down to 12 px above the window's bottom, never under 160 px. */
export function popMaxHeight(windowHeight: number, top: number): number {
  return Math.max(POP_MIN_HEIGHT, windowHeight - top - POP_BOTTOM_MARGIN);
}

export function Popover({ className, onClose, children }: PopoverProps) {
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const el = ref.current;
    const anchor = el?.parentElement;
    if (!el || !anchor) return;
    const onPress = (e: Event) => {
      if (!(e.target instanceof Node) || !anchor.contains(e.target)) closeRef.current("outside");
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      closeRef.current("escape");
    };
    // From the next tick: the press that opened the panel is still travelling.
    const timer = setTimeout(() => document.addEventListener("pointerdown", onPress, true), 0);
    window.addEventListener("keydown", onKey, true);
    return () => {
      clearTimeout(timer);
      document.removeEventListener("pointerdown", onPress, true);
      window.removeEventListener("keydown", onKey, true);
    };
  }, []);

  useLayoutEffect(() => {
    const el = ref.current;
    const anchor = el?.parentElement;
    if (!el || !anchor) return;
    const fit = () => {
      const top = anchor.getBoundingClientRect().top + el.offsetTop;
      el.style.setProperty("--pop-max-h", `${popMaxHeight(window.innerHeight, top)}px`);
    };
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, []);

  return (
    <div ref={ref} className={className ? `popover ${className}` : "popover"} data-no-drag="">
      {children}
    </div>
  );
}

/** A popover holding a list of choices. */
export function Dropdown({ className, ...rest }: PopoverProps) {
  return <Popover className={className ? `dropdown ${className}` : "dropdown"} {...rest} />;
}

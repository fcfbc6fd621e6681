// Whether a menu button's popover is open. Closing it by a press outside, by
// Escape or by a choice gives the keyboard focus back to the current
// session's picture; a second click on the button only closes it.
import { useCallback, useState } from "react";

export interface MenuState {
  isOpen: boolean;
  open(): void;
  close(): void;
  toggle(): void;
}

export function useMenuState(focusCurrentSession: () => void): MenuState {
  const [isOpen, setOpen] = useState(false);
  const open = useCallback(() => setOpen(true), []);
  const close = useCallback(() => {
    setOpen(false);
    focusCurrentSession();
  }, [focusCurrentSession]);
  const toggle = useCallback(() => setOpen((was) => !was), []);
  return { isOpen, open, close, toggle };
}

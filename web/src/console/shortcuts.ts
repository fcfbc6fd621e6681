// The console window's keys: the browser's own keys that must never act
// (reload, print, find…), and the console's tab shortcuts.

export interface KeyLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** F5, and Ctrl or Meta with R, P, F, G, J or U. */
export function alwaysSuppressed(e: KeyLike): boolean {
  if (e.key === "F5") return true;
  return (e.ctrlKey || e.metaKey) && /^[rpfgju]$/i.test(e.key);
}

export interface ShortcutActions {
  cycle(step: number): void;
  newTab(): void;
  reopenLastClosed(): void;
  closeCurrentTab(): void;
  selectTab(n: number): void;
}

/** Runs the console shortcut of the key, if it is one: whether it was. */
export function handleShortcut(e: KeyLike, actions: ShortcutActions): boolean {
  if (!e.ctrlKey || e.altKey || e.metaKey) return false;
  if (e.key === "Tab") {
    actions.cycle(e.shiftKey ? -1 : 1);
    return true;
  }
  if (e.key === "PageDown") {
    actions.cycle(e.shiftKey ? -1 : 1);
    return true;
  }
  if (e.key === "PageUp") {
    actions.cycle(-1);
    return true;
  }
  const key = e.key.toLowerCase();
  if (key === "t") {
    if (e.shiftKey) actions.reopenLastClosed();
    else actions.newTab();
    return true;
  }
  if (key === "w" && !e.shiftKey) {
    actions.closeCurrentTab();
    return true;
  }
  const digit = /^Digit([1-9])$/.exec(e.code);
  if (digit && !e.shiftKey) {
    actions.selectTab(Number(digit[1]));
    return true;
  }
  return false;
}

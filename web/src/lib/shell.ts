// The page's one road to the program's shell: named commands with JSON
// arguments, named events, and the operations on the page's own window.
//
// The shell installs `window.__QUILLET_SHELL__` with its start-up script,
// beside `__QUILLET_LANG__` and `__QUILLET_HOST__`, before any page script
// runs. Outside the shell (a plain browser) every command fails with the
// "failed" problem and no event ever arrives.

export type Payload = unknown;
export type Remover = () => void;

/** What the shell's start-up script puts on the window. */
export interface ShellObject {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: Payload) => void): Promise<Remover>;
}

declare global {
  interface Window {
    __QUILLET_SHELL__?: ShellObject;
    __QUILLET_LANG__?: unknown;
    __QUILLET_HOST__?: unknown;
  }
}

/** The error of every command when the page runs without a shell. */
export const noShell = Object.freeze({ kind: "failed", detail: "no shell" });

function shellObject(): ShellObject | undefined {
  return typeof window === "undefined" ? undefined : window.__QUILLET_SHELL__;
}

/** Runs a named command of the shell; rejects with the shell's error value. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = shellObject();
  if (!shell) return Promise.reject(noShell);
  try {
    return shell.invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Follows a named event of the shell. The registration finishes later; the
 * returned function may run before it has, and then removes it as soon as it
 * is in place. No handler call happens after the function has run.
 */
export function listen<T = Payload>(event: string, handler: (payload: T) => void): Remover {
  let removed = false;
  const shell = shellObject();
  if (!shell) return () => {};
  let registration: Promise<Remover | undefined>;
  try {
    registration = shell
      .listen(event, (payload) => {
        if (!removed) handler(payload as T);
      })
      .catch((e: unknown) => {
        console.warn(`can't listen to ${event}`, e);
        return undefined;
      });
  } catch (e) {
    console.warn(`can't listen to ${event}`, e);
    return () => {};
  }
  return () => {
    if (removed) return;
    removed = true;
    void registration.then((remove) => remove?.());
  };
}

/** The page's own window. */
export const appWindow = {
  minimize: (): Promise<void> => invoke("window:minimize"),
  toggleMaximize: (): Promise<void> => invoke("window:toggleMaximize"),
  isMaximized: (): Promise<boolean> => invoke<boolean>("window:isMaximized"),
  close: (): Promise<void> => invoke("window:close"),
  destroy: (): Promise<void> => invoke("window:destroy"),
  unminimize: (): Promise<void> => invoke("window:unminimize"),
  focus: (): Promise<void> => invoke("window:focus"),
  onResized: (listener: () => void): Remover => listen("window:resized", () => listener()),
  /**
   * The user asked to close the window. The window closes when the listener
   * answers true; otherwise it stays, un-minimised and focused, so that the
   * page can ask first.
   */
  onCloseRequested: (listener: () => boolean | Promise<boolean>): Remover =>
    listen("window:closeRequested", () => {
      void (async () => {
        if (await listener()) {
          await invoke("window:destroy");
        } else {
          await invoke("window:unminimize").catch(() => {});
          await invoke("window:focus");
        }
      })().catch((e: unknown) => console.warn("can't answer a close request", e));
    }),
};

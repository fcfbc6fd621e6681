import { afterEach, describe, expect, it, vi } from "vitest";
import { appWindow, invoke, listen, noShell } from "./shell";
import type { ShellObject } from "./shell";

afterEach(() => {
  delete window.__QUILLET_SHELL__;
});

function recordingShell(answers: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const handlers = new Map<string, (p: unknown) => void>();
  const shell: ShellObject = {
    invoke: async (cmd) => {
      calls.push(cmd);
      return answers[cmd] ?? null;
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  };
  window.__QUILLET_SHELL__ = shell;
  return { calls, handlers };
}

describe("shell", () => {
  it("without a shell every command fails with the no-shell problem", async () => {
    await expect(invoke("console_url")).rejects.toEqual({ kind: "failed", detail: "no shell" });
    await expect(appWindow.minimize()).rejects.toBe(noShell);
    expect(() => listen("host-status", () => {})()).not.toThrow();
  });

  it("passes commands and their errors through", async () => {
    window.__QUILLET_SHELL__ = {
      invoke: (cmd, args) => (cmd === "bad" ? Promise.reject({ kind: "noClipboardText" }) : Promise.resolve(args)),
      listen: async () => () => {},
    };
    await expect(invoke("echo", { a: 1 })).resolves.toEqual({ a: 1 });
    await expect(invoke("bad")).rejects.toEqual({ kind: "noClipboardText" });
  });

  it("delivers nothing after an unsubscribe, even one made before the registration finished", async () => {
    const { handlers } = recordingShell();
    const seen: unknown[] = [];
    const stop = listen("host-status", (p) => seen.push(p));
    stop();
    await vi.waitFor(() => expect(handlers.size).toBe(0));
    const stop2 = listen("host-status", (p) => seen.push(p));
    await vi.waitFor(() => expect(handlers.size).toBe(1));
    handlers.get("host-status")!(1);
    stop2();
    expect(seen).toEqual([1]);
  });

  it("closes the window on a close request only when the page agrees", async () => {
    const { calls, handlers } = recordingShell();
    let agree = false;
    appWindow.onCloseRequested(() => agree);
    await vi.waitFor(() => expect(handlers.has("window:closeRequested")).toBe(true));
    handlers.get("window:closeRequested")!(null);
    await vi.waitFor(() => expect(calls).toEqual(["window:unminimize", "window:focus"]));
    agree = true;
    handlers.get("window:closeRequested")!(null);
    await vi.waitFor(() => expect(calls).toEqual(["window:unminimize", "window:focus", "window:destroy"]));
  });
});

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../../lib/i18n";
import type { SessionEvent, ViewHandle } from "../client";
import { AppStore } from "../store";
import { ManualClock } from "../worker/testing";
import { PopoutBar } from "./popout-bar";
import type { PopoutWindow } from "./popout-window";
import { presetSettings } from "./presets";
import { RemoteSession, type PopoutEntry, type SessionEnv } from "./remote-session";

async function setup() {
  changeLanguage("en");
  const clock = new ManualClock();
  let onEvent: (e: SessionEvent) => void = () => {};
  const env: SessionEnv = {
    remoteList: async () => [],
    remoteRead: async () => new Uint8Array(0),
    remoteClose: () => {},
    connect: async (_c, _o, _v, handler) => {
      onEvent = handler;
      return { sid: 3, resume: [1], hostKey: "k", safety: "1", hostName: "lab-pc", hostOs: "Linux" };
    },
    command: async () => {},
    makeView: () => new Proxy({}, { get: (_t, k) => (k === "id" ? 1 : () => {}) }) as ViewHandle,
    decoders: () => ["h264"],
    dropDecoder() {},
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    audio: { enable() {}, disable() {} },
    mic: { start: async () => {}, stop() {} },
  };
  const session = new RemoteSession("123456", presetSettings("balanced", "h264"), env);
  await session.connect();
  const store = new AppStore<RemoteSession>(null);
  store.add(session);
  const popout = {
    label: "popout-x-0",
    win: window,
    fullscreen: false,
    setTitle: vi.fn(),
    setFullscreen: vi.fn(async (on: boolean) => void (popout.fullscreen = on)),
  };
  const dock = vi.spyOn(session, "dockDisplay").mockImplementation(() => {});
  const focusMain = vi.fn();
  const entry: PopoutEntry = { display: 1, popout: popout as unknown as PopoutWindow, gamePaused: false };
  const bar = (e: PopoutEntry = entry) => <PopoutBar session={session} store={store} entry={e} focusMain={focusMain} />;
  const r = render(bar());
  const event = (e: SessionEvent) => act(() => onEvent(e));
  return { session, store, popout, dock, focusMain, entry, event, rerender: (e?: PopoutEntry) => r.rerender(bar(e)) };
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;

describe("a pop-out's bar", () => {
  it("titles the window by the session and display, and shows the live figures", async () => {
    const t = await setup();
    t.event({ type: "hello", hostname: "lab-pc", platform: "linux", displays: [], maxStreams: 2 });
    t.event({ type: "stats", fps: 29.6, kbps: 100, rttMs: 12.4 });
    t.rerender();
    expect([text(".popout-title"), text(".popout-figures")]).toEqual(["lab-pc · Display 2", "30 fps · 12 ms"]);
    expect(t.popout.setTitle).toHaveBeenLastCalledWith("lab-pc · Display 2");
    expect(document.querySelector(".popout-card")).toBeNull();
  });

  it("turns full screen on and off, and docks the display into the focused console", async () => {
    const t = await setup();
    fireEvent.click(screen.getByTitle("Full screen"));
    expect(t.popout.setFullscreen).toHaveBeenLastCalledWith(true);
    t.rerender();
    expect(document.querySelector(".hot-edge")).not.toBeNull();
    fireEvent.click(screen.getByTitle("Exit full screen"));
    expect(t.popout.setFullscreen).toHaveBeenLastCalledWith(false);
    t.store.newTab();
    fireEvent.click(screen.getByTitle("Back into the console"));
    expect([t.dock.mock.calls, t.focusMain.mock.calls.length, t.store.get().view]).toEqual([[[1]], 1, t.session.id]);
  });

  it("covers the picture with the state while not live, the closed hint once closed, and the lock hint while paused", async () => {
    const t = await setup();
    expect([!!document.querySelector(".popout-card .spinner"), text(".popout-card p")]).toEqual([true, "Connecting…"]);
    t.event({ type: "closed", reason: { kind: "sessionEnded" } });
    t.rerender();
    expect(document.querySelector(".popout-card .spinner")).toBeNull();
    expect(text(".popout-card .muted")).toBe("The display's window was closed; it's shown here again");
    t.session.state = "live";
    t.rerender({ ...t.entry, gamePaused: true });
    expect([document.querySelector(".popout-card"), text(".lock-hint")]).toEqual([null, "Click the picture to lock the mouse"]);
  });
});

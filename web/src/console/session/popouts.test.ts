import { afterEach, describe, expect, it, vi } from "vitest";
import type { SessionEvent, ViewHandle } from "../client";
import { ManualClock } from "../worker/testing";
import type { PopoutWindow } from "./popout-window";
import { presetSettings } from "./presets";
import { RemoteSession, type SessionEnv } from "./remote-session";

const displays = ["A", "B", "C"].map((name, index) => ({ index, name, primary: index === 0, width: 1920, height: 1080, x: index * 1920, y: 0 }));

// A window that the test makes ready or closes; its screen lives in a
// document of its own, as a real pop-out's does.
function fakePopout(label: string) {
  const doc = document.implementation.createHTMLDocument("");
  const screen = doc.createElement("div");
  doc.body.append(screen);
  const w = {
    label,
    doc,
    screen,
    ui: doc.createElement("div"),
    viewport: { w: 1280, h: 720 },
    dpr: 1,
    fullscreen: false,
    closed: false,
    closes: 0,
    focus: vi.fn(),
    setTitle: vi.fn(),
    onReady: null as (() => void) | null,
    onClosed: null as (() => void) | null,
    onResize: null as (() => void) | null,
    onChange: null as (() => void) | null,
    close() {
      if (w.closed) return;
      w.closed = true;
      w.closes++;
      w.onClosed?.();
    },
  };
  return w;
}
type FakePopout = ReturnType<typeof fakePopout>;

async function setup(o: { maxStreams?: number; shown?: readonly number[]; displays?: number; live?: boolean } = {}) {
  const clock = new ManualClock();
  const commands: Record<string, unknown>[] = [];
  const canvases: [number, Document][] = [];
  const windows: FakePopout[] = [];
  let opens = 0;
  let onEvent: (e: SessionEvent) => void = () => {};
  const view = new Proxy(
    {},
    {
      get: (_t, k) =>
        k === "id" ? 1 : k === "addCanvas" ? (s: number, c: HTMLCanvasElement) => canvases.push([s, c.ownerDocument]) : () => {},
    },
  ) as ViewHandle;
  const env: SessionEnv = {
    remoteList: async () => [],
    remoteRead: async () => new Uint8Array(0),
    remoteClose: () => {},
    connect: async (_c, _o, _v, handler) => {
      onEvent = handler;
      return { sid: 3, resume: [1], hostKey: "k", safety: "1", hostName: "lab-pc", hostOs: "Linux" };
    },
    command: async (c) => void commands.push(c),
    makeView: () => view,
    decoders: () => ["h264"],
    dropDecoder() {},
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    audio: { enable() {}, disable() {} },
    mic: { start: async () => {}, stop() {} },
    openPopout: () => {
      const w = fakePopout(`popout-x-${opens++}`);
      windows.push(w);
      return w as unknown as PopoutWindow;
    },
  };
  const session = new RemoteSession("123456", presetSettings("balanced", "h264"), env);
  await session.connect();
  const hello = { type: "hello", platform: "linux", maxStreams: o.maxStreams ?? 2, displays: displays.slice(0, o.displays ?? 2), current: 0, shown: [...(o.shown ?? [0])] };
  if (o.live !== false) onEvent(hello);
  const views = () => commands.filter((c) => c.cmd === "view").map((c) => (c.streams as { display: number }[]).map((s) => s.display));
  return { session, windows, canvases, views, event: (e: SessionEvent) => onEvent(e), hello };
}

afterEach(() => vi.restoreAllMocks());

describe("popping a display out", () => {
  it.each([
    // what the session shows → whether the display may pop out
    ["a second display with two streams and one shown", {}, [], 1, true],
    ["the display left in the main window", { shown: [0, 1] }, [1], 0, false],
    ["the shown display when it is the only one", {}, [], 0, false],
    ["a session that isn't live", { live: false }, [], 1, false],
    ["a host with one stream", { maxStreams: 1 }, [], 1, false],
    ["a display already opening", {}, ["opening 1"], 1, false],
    ["a display beyond the stream limit with another opening", { displays: 3 }, ["opening 1"], 2, false],
    ["a display within the limit of four with another opening", { displays: 3, maxStreams: 8 }, ["opening 1"], 2, true],
  ] as const)("%s", async (_what, o, before, index, allowed) => {
    const t = await setup(o);
    if ("shown" in o) t.session.setAllDisplays(true);
    for (const step of before) {
      const [what, n] = typeof step === "number" ? ["ready", step] : [step.split(" ")[0], Number(step.split(" ")[1])];
      t.session.popOut(n);
      if (what === "ready") t.windows.at(-1)!.onReady!();
    }
    expect(t.session.canPopOut(index)).toBe(allowed);
  });

  it("shows the display in its window once ready, and back in the main window when the window closes", async () => {
    const t = await setup();
    expect(t.session.popOut(1)).toBe(true);
    expect([t.session.isPopped(1), t.session.popoutWindows()]).toEqual([true, []]);
    const w = t.windows[0]!;
    w.onReady!();
    expect(t.views().at(-1)).toEqual([0, 1]);
    // The host streams both: display 1's canvas is made in the window's document.
    t.event({ type: "displays", displays, current: 0, shown: [0, 1] });
    expect(t.canvases.filter(([s, d]) => s === 1 && d === w.doc)).toHaveLength(1);
    expect(w.screen.querySelector("canvas")).not.toBeNull();
    expect(t.session.popoutWindows().map((e) => [e.display, e.popout.label])).toEqual([[1, "popout-x-0"]]);
    expect(w.focus).toHaveBeenCalled();
    w.close();
    expect([t.session.isPopped(1), t.session.popoutWindows()]).toEqual([false, []]);
    expect(t.views().at(-1)).toEqual([0]);
  });

  it("docks an opening or attached window by closing it, and closes a late one for a vanished display", async () => {
    const t = await setup({ displays: 3, maxStreams: 4 });
    t.session.popOut(1);
    t.session.dockDisplay(1);
    expect([t.windows[0]!.closes, t.session.isPopped(1)]).toEqual([1, false]);
    t.session.popOut(1);
    t.windows[1]!.onReady!();
    t.session.dockDisplay(1);
    expect([t.windows[1]!.closes, t.session.isPopped(1)]).toEqual([1, false]);
    t.session.popOut(2);
    t.event({ type: "displays", displays: displays.slice(0, 2), current: 0, shown: [0] });
    t.windows[2]!.onReady!();
    expect([t.windows[2]!.closes, t.session.popoutWindows()]).toEqual([1, []]);
  });

  it("closes its windows when the host drops to one stream and when the session goes", async () => {
    const t = await setup();
    t.session.popOut(1);
    t.windows[0]!.onReady!();
    t.event({ ...t.hello, maxStreams: 1 });
    expect(t.windows[0]!.closes).toBe(1);
    const u = await setup({ displays: 3, maxStreams: 4 });
    u.session.popOut(1);
    u.windows[0]!.onReady!();
    u.session.popOut(2);
    u.session.dispose();
    expect(u.windows.map((w) => w.closes)).toEqual([1, 1]);
  });
});

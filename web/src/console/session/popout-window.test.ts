import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PopoutShell } from "./popout-window";

type Module = typeof import("./popout-window");
let m: Module;

// A blank window as the browser gives it: its own document, which "loads"
// when the test sets its address, and its events.
function fakeWindow() {
  const doc = document.implementation.createHTMLDocument("");
  let ready: DocumentReadyState = "loading";
  Object.defineProperty(doc, "readyState", { get: () => ready });
  const events = new EventTarget();
  const win = Object.assign(events, {
    location: { href: "about:blank" },
    document: doc,
    closed: false,
    devicePixelRatio: 1,
    navigator: {},
    focus: vi.fn(),
    close: vi.fn(() => void (win.closed = true)),
  });
  const load = (label: string) => {
    win.location.href = `about:blank#${label}`;
    ready = "complete";
  };
  return { win, doc, load };
}

function setup(o: { refuse?: boolean } = {}) {
  const w = fakeWindow();
  const main = Object.assign(new EventTarget(), {
    document,
    HTMLLinkElement: window.HTMLLinkElement,
    open: vi.fn(() => (o.refuse ? null : (w.win as unknown as Window))),
  }) as unknown as Window;
  const calls: string[] = [];
  let fullAnswer = false;
  const shell: PopoutShell = {
    focus: async (l) => void calls.push(`focus ${l}`),
    close: async (l) => void calls.push(`close ${l}`),
    isFullscreen: async (l) => (calls.push(`fullscreen? ${l}`), fullAnswer),
    setFullscreen: async (l, on) => void calls.push(`fullscreen ${l} ${on}`),
  };
  const p = m.PopoutWindow.open("lab-pc", shell, main);
  const counts = { ready: 0, closed: 0, change: 0 };
  if (p) {
    p.onReady = () => counts.ready++;
    p.onClosed = () => counts.closed++;
    p.onChange = () => counts.change++;
  }
  return { ...w, main, p: p!, calls, counts, answer: (v: boolean) => (fullAnswer = v) };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(async () => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
  vi.resetModules();
  m = await import("./popout-window");
  document.head.innerHTML = '<style>.x{}</style><link rel="stylesheet" href="/assets/index.css">';
  document.documentElement.className = "os-linux maximized";
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("a pop-out window", () => {
  it("is labelled by the time of opening and a page-wide counter, and opened blank as a popup", () => {
    const a = setup();
    const b = setup();
    const time = (1_700_000_000_000).toString(36);
    expect([a.p.label, b.p.label]).toEqual([`popout-${time}-0`, `popout-${time}-1`]);
    expect(vi.mocked(a.main.open).mock.calls[0]).toEqual([`about:blank#${a.p.label}`, a.p.label, "popup"]);
  });

  it("builds its content once its window holds its address and is complete", async () => {
    const t = setup();
    await vi.advanceTimersByTimeAsync(200);
    expect([t.p.ready, t.counts.ready]).toEqual([false, 0]);
    t.load(t.p.label);
    await vi.advanceTimersByTimeAsync(20);
    expect([t.p.ready, t.counts.ready]).toEqual([true, 1]);
    expect(t.doc.title).toBe("lab-pc");
    expect(t.doc.documentElement.className).toBe("os-linux");
    expect([...t.doc.head.querySelectorAll("style, link")].map((e) => e.outerHTML)).toEqual([
      "<style>.x{}</style>",
      `<link rel="stylesheet" href="${new URL("/assets/index.css", document.baseURI).href}">`,
    ]);
    expect(t.doc.querySelector(".popout > .stage.popout-stage > .canvas-host > .remote-screen")).toBe(t.p.screen);
    expect(t.doc.querySelector(".popout > .popout-ui")).toBe(t.p.ui);
    t.p.setTitle("lab-pc · Display 2");
    expect(t.doc.title).toBe("lab-pc · Display 2");
  });

  it("that never loads closes after 5 s with a log line", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = setup();
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.p.closed).toBe(false);
    await vi.advanceTimersByTimeAsync(40);
    expect([t.p.closed, t.counts.closed, t.counts.ready]).toEqual([true, 1, 0]);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(["the popout window didn't load"]);
    expect(t.calls).toEqual([`close ${t.p.label}`]);
  });

  it("closes within 500 ms of its window being closed, once, without asking the shell", async () => {
    const t = setup();
    t.load(t.p.label);
    await flush();
    t.win.closed = true;
    await vi.advanceTimersByTimeAsync(500);
    expect([t.p.closed, t.counts.closed]).toEqual([true, 1]);
    t.p.close();
    t.p.checkClosed();
    expect(t.counts.closed).toBe(1);
    expect(t.calls).toEqual([]);
  });

  it("closes once, through the shell, or by itself when the shell fails", async () => {
    const t = setup();
    t.p.close();
    t.p.close();
    await flush();
    expect([t.counts.closed, t.calls]).toEqual([1, [`close ${t.p.label}`]]);
    expect(t.win.close).not.toHaveBeenCalled();
    const u = setup();
    (u.p as unknown as { shell: PopoutShell }).shell.close = () => Promise.reject(new Error("no window"));
    u.p.close();
    await flush();
    expect(u.win.close).toHaveBeenCalledTimes(1);
  });

  it("is closed with the console page", async () => {
    const t = setup();
    t.main.dispatchEvent(new Event("pagehide"));
    expect([t.p.closed, t.counts.closed, m.openPopouts()]).toEqual([true, 1, []]);
  });

  it("turns the window's full screen off through the shell when its document leaves full screen", async () => {
    const t = setup();
    t.load(t.p.label);
    await flush();
    await t.p.setFullscreen(true);
    expect([t.p.fullscreen, t.p.root!.classList.contains("immersive"), t.counts.change]).toEqual([true, true, 1]);
    t.doc.dispatchEvent(new Event("fullscreenchange"));
    await flush();
    expect(t.calls).toEqual([`fullscreen ${t.p.label} true`, `fullscreen ${t.p.label} false`]);
    expect([t.p.fullscreen, t.p.root!.classList.contains("immersive")]).toEqual([false, false]);
  });

  it("asks the shell 250 ms after the last resize, never within 1.5 s of its own change", async () => {
    const t = setup();
    t.load(t.p.label);
    await flush();
    const asked = () => t.calls.filter((c) => c.startsWith("fullscreen?")).length;
    t.answer(true);
    t.win.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(200);
    t.win.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(249);
    expect(asked()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect([asked(), t.p.fullscreen, t.p.root!.className]).toEqual([1, true, "popout immersive"]);
    await t.p.setFullscreen(false);
    t.answer(true);
    t.win.dispatchEvent(new Event("resize"));
    await vi.advanceTimersByTimeAsync(1000);
    expect([asked(), t.p.fullscreen]).toEqual([1, false]);
  });

  it("that the browser refuses is none, with a log line", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = setup({ refuse: true });
    expect(t.p).toBeNull();
    expect(warn.mock.calls.map((c) => c[0])).toEqual(["can't open a popout window"]);
  });
});

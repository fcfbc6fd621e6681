import { beforeEach, describe, expect, it } from "vitest";
import type { ViewHandle } from "../client";
import { InputCapture } from "../input/input-capture";
import type { Area, Enhance } from "../worker/messages";
import { ManualClock, packet } from "../worker/testing";
import { Picture, readDisplays, type Popout, type Preferences, type StreamWish } from "./picture";

const twoDisplays = readDisplays([
  { index: 0, name: "A", primary: true, width: 1920, height: 1080, x: 0, y: 0 },
  { index: 1, name: "B", primary: false, width: 1920, height: 1080, x: 1920, y: 0 },
]);

// A picture on a host element whose size and scrolling the test sets: jsdom
// lays nothing out, so the host's box and the screen's place (centred by its
// auto margins, moved by the host's scrolling) are computed here.
function setup({ dpr = 1 } = {}) {
  const clock = new ManualClock();
  const sent: StreamWish[][] = [];
  const layouts: [number, Area | null, Enhance][] = [];
  const added: number[] = [];
  const renders: [number, number][] = [];
  const prefs: Preferences = { enhance: "off", localCursor: true, scrollStyle: "auto" };
  const input = new InputCapture({ canvas: document.createElement("div"), connected: () => true, send() {} });
  const view = {
    addCanvas: (s: number) => added.push(s),
    setLayout: (s: number, a: Area | null, l: Enhance) => layouts.push([s, a, l]),
  } as unknown as ViewHandle;
  const p = new Picture({
    view: () => view,
    input: () => input,
    canSend: () => true,
    sendView: (v) => sent.push(v),
    notify() {},
    preferences: () => prefs,
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    devicePixelRatio: () => dpr,
    renderCursor: (_image, w, h) => {
      renders.push([w, h]);
      return `data:${w}x${h}`;
    },
  });
  const host = document.createElement("div");
  const box = { w: 3840, h: 1080, scrollLeft: 0, scrollTop: 0 };
  Object.defineProperties(host, {
    clientWidth: { get: () => box.w },
    clientHeight: { get: () => box.h },
    scrollLeft: { get: () => box.scrollLeft, set: (v: number) => (box.scrollLeft = v) },
    scrollTop: { get: () => box.scrollTop, set: (v: number) => (box.scrollTop = v) },
  });
  host.getBoundingClientRect = () => new DOMRect(0, 0, box.w, box.h);
  p.screen.getBoundingClientRect = () => {
    const w = parseFloat(p.screen.style.width) || 0;
    const h = parseFloat(p.screen.style.height) || 0;
    return new DOMRect(Math.max(0, (box.w - w) / 2) - box.scrollLeft, Math.max(0, (box.h - h) / 2) - box.scrollTop, w, h);
  };
  document.body.append(host);
  const resize = (w: number, h: number) => {
    box.w = w;
    box.h = h;
    p.layout();
  };
  const canvasBox = (s: number) => {
    const st = p.canvases[s]!.style;
    return [st.left, st.top, st.width, st.height].map((v) => parseFloat(v));
  };
  return { clock, sent, layouts, added, renders, prefs, input, p, host, box, resize, canvasBox };
}

let t: ReturnType<typeof setup>;
beforeEach(() => {
  document.body.innerHTML = "";
  t = setup();
});

describe("stream list", () => {
  it("goes out at once for a change of displays, and not again for the same list", () => {
    t.p.maxStreams = 2;
    t.p.attach(t.host);
    t.p.setShown(twoDisplays, 0, [0]);
    expect(t.sent).toEqual([[{ display: 0, maxShort: 0 }]]);
    t.p.setAllDisplays(true);
    expect(t.sent.at(-1)).toEqual([{ display: 0, maxShort: 0 }, { display: 1, maxShort: 0 }]);
    t.p.layout();
    t.p.updateView();
    expect(t.sent).toHaveLength(2);
  });

  it("sends a burst of resizes once, 400 ms after the last; after a quiet spell at once", () => {
    t.p.maxStreams = 2;
    t.p.allDisplays = true;
    t.p.attach(t.host);
    t.p.setShown(twoDisplays, 0, [0, 1]);
    expect(t.sent).toHaveLength(1);
    for (const [w, h] of [[1920, 1080], [1700, 1000], [1920, 1080]] as const) {
      t.clock.advance(100);
      t.resize(w, h);
    }
    t.clock.advance(399);
    expect(t.sent).toHaveLength(1);
    t.clock.advance(1);
    expect(t.sent.at(-1)).toEqual([{ display: 0, maxShort: 540 }, { display: 1, maxShort: 540 }]);
    t.clock.advance(1000);
    t.resize(3840, 1080);
    expect(t.sent.at(-1)).toEqual([{ display: 0, maxShort: 0 }, { display: 1, maxShort: 0 }]);
    expect(t.sent).toHaveLength(3);
  });

  it("selecting a display streams it alone, and the main one again changes nothing", () => {
    t.p.maxStreams = 2;
    t.p.allDisplays = true;
    t.p.attach(t.host);
    t.p.setShown(twoDisplays, 0, [0, 1]);
    t.p.selectDisplay(1);
    expect([t.p.allDisplays, t.p.wantName]).toEqual([false, "B"]);
    expect(t.sent.at(-1)).toEqual([{ display: 1, maxShort: 0 }]);
    t.p.setShown(twoDisplays, 1, [1]);
    t.p.selectDisplay(1);
    t.p.selectDisplay(7);
    expect(t.sent).toHaveLength(2);
  });
});

describe("canvases and layout", () => {
  it("makes a new canvas only when a stream's home changes", () => {
    const first = t.p.canvases[0];
    t.p.displays = twoDisplays;
    t.p.placeCanvases([0, 1]);
    t.p.placeCanvases([1, 0]);
    expect(t.added).toEqual([1]);
    expect(t.p.canvases[0]).toBe(first);
    const win = document.implementation.createHTMLDocument();
    const popout = { name: "B", popout: { viewport: null, dpr: 1, doc: win, screen: win.body } } as unknown as Popout;
    t.p.popouts.set("B", popout);
    const before = t.p.canvases[1]!;
    t.p.placeCanvases([0, 1]);
    expect(t.added).toEqual([1, 1]);
    expect(before.isConnected).toBe(false);
    expect(t.p.canvases[1]!.ownerDocument).toBe(win);
    expect(t.p.mainStreams).toEqual([0]);
  });

  it("lays two streams out as on the host's desktop, fitted into each tile", () => {
    t.p.maxStreams = 2;
    t.p.placeCanvases([0, 1]);
    t.p.attach(t.host);
    t.p.setShown(twoDisplays, 0, [0, 1]);
    t.p.onSize(0, 1920, 1080);
    t.p.onSize(1, 1920, 1080);
    expect([t.p.screen.style.width, t.p.screen.style.height]).toEqual(["3840px", "1080px"]);
    expect([t.canvasBox(0), t.canvasBox(1)]).toEqual([[0, 0, 1920, 1080], [1920, 0, 1920, 1080]]);
    t.resize(1920, 1200);
    t.p.onSize(0, 960, 540);
    t.p.onSize(1, 960, 540);
    expect([t.canvasBox(0), t.canvasBox(1)]).toEqual([[0, 0, 960, 540], [960, 0, 960, 540]]);
    // A third canvas with no stream is hidden.
    t.p.setShown(twoDisplays, 0, [0]);
    expect(t.p.canvases[1]!.style.display).toBe("none");
  });

  it("works in device pixels and places in CSS pixels", () => {
    t = setup({ dpr: 1.5 });
    t.p.attach(t.host);
    t.resize(1001, 601);
    t.p.onSize(0, 1920, 1080);
    // 1501 × 901 device pixels take a 1501 × 844 picture.
    expect(t.p.viewport).toEqual({ w: 1501, h: 901 });
    expect(t.canvasBox(0).map((v) => Math.round(v * 1.5))).toEqual([0, 0, 1501, 844]);
    expect([t.p.screen.style.width, t.p.screen.style.height].map((v) => Math.round(parseFloat(v) * 1.5))).toEqual([1501, 844]);
  });

  it("tells the worker a stream's area only when its key changes", () => {
    t.p.attach(t.host);
    t.p.layout();
    expect(t.layouts).toEqual([[0, null, "off"]]);
    t.prefs.enhance = "high";
    t.p.layout();
    expect(t.layouts).toHaveLength(1);
    t.p.setInteractive(true);
    t.resize(2000, 1000);
    t.resize(2000, 1000);
    expect(t.layouts.slice(1)).toEqual([[0, { w: 3840, h: 1080 }, "high"], [0, { w: 2000, h: 1000 }, "high"]]);
  });

  it("keeps the point under the host's centre when the zoom changes, and fits back to the corner", () => {
    t.p.attach(t.host);
    t.p.setInteractive(true);
    t.p.onSize(0, 1920, 1080);
    t.resize(800, 600);
    t.p.setScaleMode("native");
    expect(t.host.classList.contains("native")).toBe(true);
    t.box.scrollLeft = 500;
    t.box.scrollTop = 200;
    const under = () => {
      const s = t.p.screen.getBoundingClientRect();
      return [(400 - s.left) / s.width, (300 - s.top) / s.height];
    };
    const before = under();
    t.p.setScaleMode("native", 9);
    expect(t.p.zoom).toBe(4);
    expect(t.p.screen.style.width).toBe("7680px");
    under().forEach((v, i) => expect(v).toBeCloseTo(before[i]!, 6));
    t.p.setScaleMode("fit", 3);
    expect([t.p.zoom, t.box.scrollLeft, t.box.scrollTop, t.host.classList.contains("native")]).toEqual([1, 0, 0, false]);
  });
});

describe("the host's cursor on the picture", () => {
  function shape(flags: number, w: number, h: number) {
    return packet({ kind: 2, flags, codec: 0, w, h, payload: new Array(w * h * 4).fill(255) });
  }

  it("becomes the screen's cursor at the stream's scale, written only when it changes", () => {
    t.p.attach(t.host);
    t.p.setShown(twoDisplays, 0, [0]);
    t.resize(1920, 1080);
    t.p.onSize(0, 960, 540);
    t.p.onCursor(shape(1 | 2, 32, 32));
    // Shown 1920 wide for a 1920 display, then 960 when the window halves.
    expect(t.p.screen.style.cursor).toBe("url(data:32x32) 0 0, default");
    t.resize(960, 540);
    expect(t.p.screen.style.cursor).toBe("url(data:16x16) 0 0, default");
    // A style written only on a change leaves a foreign value alone until then.
    t.p.screen.style.cursor = "crosshair";
    t.p.layout();
    t.p.onCursor(shape(1 | 4, 0, 0));
    expect(t.p.screen.style.cursor).toBe("crosshair");
    // A hidden remote cursor turns auto mode relative: no local cursor either.
    t.p.onCursor(shape(0, 0, 0));
    expect([t.p.screen.style.cursor, t.input.remoteHidden, t.input.relative]).toEqual(["none", true, true]);
  });
});

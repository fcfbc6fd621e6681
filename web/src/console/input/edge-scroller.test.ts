import { describe, expect, it, vi } from "vitest";
import type { ScrollStyle } from "../store";
import { EdgeScroller, edgeDepth } from "./edge-scroller";

// A 300 × 200 box at (100, 50) scrolling a 1000 × 800 picture, with frames and
// time in the test's hands.
function setup(style: ScrollStyle, warp?: (x: number, y: number) => Promise<unknown>) {
  const host = document.createElement("div");
  const scroll = { left: 0, top: 0 };
  Object.defineProperties(host, {
    clientWidth: { value: 300 },
    clientHeight: { value: 200 },
    scrollWidth: { value: 1000 },
    scrollHeight: { value: 800 },
    scrollLeft: { get: () => scroll.left, set: (v: number) => void (scroll.left = v) },
    scrollTop: { get: () => scroll.top, set: (v: number) => void (scroll.top = v) },
  });
  host.getBoundingClientRect = () => ({ left: 100, top: 50, width: 300, height: 200 }) as DOMRect;
  const picture = document.createElement("div");
  host.append(picture);
  const reached: [number, number][] = [];
  picture.addEventListener("pointermove", (e) => reached.push([e.clientX, e.clientY]));
  let time = 0;
  const frames: (() => void)[] = [];
  const moved = vi.fn();
  const s = new EdgeScroller({
    mode: () => style,
    moved,
    ...(warp ? { warp } : {}),
    now: () => time,
    requestFrame: (cb) => frames.push(cb),
    cancelFrame: () => void frames.splice(0),
    devicePixelRatio: () => 1,
  });
  s.attach(host);
  const move = (x: number, y: number) =>
    picture.dispatchEvent(
      Object.assign(new Event("pointermove", { bubbles: true }), { clientX: x, clientY: y, pointerType: "mouse", button: -1 }),
    );
  const frame = (ms: number) => {
    time += ms;
    frames.shift()?.();
  };
  return { s, host, scroll, move, frame, frames, moved, reached };
}

describe("EdgeScroller", () => {
  it.each([
    [0, 300, -64],
    [30, 300, -34],
    [64, 300, 0],
    [236, 300, 0],
    [300, 300, 64],
    [350, 300, 64],
    [40, 60, 10],
  ])("puts offset %d of a %d box %d into the bands", (p, size, depth) => {
    expect(edgeDepth(p, size)).toBe(depth);
  });

  it("scrolls nothing for a pointer coming in across an edge until it was 64 px inside", () => {
    const t = setup("edge");
    t.move(100, 150);
    t.move(150, 150);
    expect(t.frames).toHaveLength(0);
    t.move(164, 150);
    t.move(110, 150);
    expect(t.frames).toHaveLength(1);
  });

  it("scrolls by time after a warp is refused, and stops at the end", async () => {
    const t = setup("edge", () => Promise.reject(new Error("no warp")));
    t.scroll.left = 100;
    t.s.attach(t.host);
    t.move(250, 150);
    t.move(110, 150); // 54 px into the left band
    expect(t.scroll.left).toBe(46);
    await Promise.resolve();
    await Promise.resolve();
    expect(t.moved).toHaveBeenCalledWith({ x: 110, y: 150 });
    t.frame(0);
    t.frame(50); // 54 × 6 × 0.05 = 16.2
    expect(t.s.pos.x).toBeCloseTo(29.8);
    expect(t.scroll.left).toBe(30);
    t.frame(1000); // counted as 100 ms: to the start, and done
    expect(t.scroll.left).toBe(0);
    expect(t.frames).toHaveLength(0);
    // The refusal lasts: later pushes scroll by time, without warping.
    t.move(250, 150);
    t.move(390, 150);
    expect(t.scroll.left).toBe(0);
    expect(t.frames).toHaveLength(1);
  });

  it("pushes by the depth and warps the pointer back, holding moves while a warp is in flight", async () => {
    const warps: [number, number][] = [];
    let done = () => {};
    const t = setup("edge", (x, y) => {
      warps.push([x, y]);
      return new Promise((r) => (done = () => r(undefined)));
    });
    t.move(250, 150);
    t.move(380, 220); // 44 px into the right band, 34 px into the bottom one
    expect([t.scroll.left, t.scroll.top]).toEqual([44, 34]);
    expect(warps).toEqual([[380 - 44 - 1, 220 - 34 - 1]]);
    t.move(390, 220);
    expect(t.reached).toEqual([[250, 150]]);
    done();
    await Promise.resolve();
    await Promise.resolve();
    expect(t.moved).toHaveBeenCalledWith({ x: 335, y: 185 });
    t.move(335, 150);
    expect(t.scroll.left).toBe(44);
    expect(t.reached).toEqual([[250, 150], [335, 150]]);
  });

  it.each([
    ["auto", 100 + 150, 50 + 50, [350, 150]],
    ["auto", 50, 300, [0, 600]],
    ["bar", 390, 240, [0, 0]],
  ] as const)("in %s style a pointer at (%d, %d) scrolls to %j", (style, x, y, want) => {
    const t = setup(style);
    t.move(x, y);
    expect([t.scroll.left, t.scroll.top]).toEqual(want);
    expect(t.frames).toHaveLength(0);
  });
});

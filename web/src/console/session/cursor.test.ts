import { describe, expect, it, vi } from "vitest";
import { packet } from "../worker/testing";
import { chooseCursor, cursorScale, CursorVariants, RemoteCursor } from "./cursor";

// A cursor packet: flags, slot, shape size and hot spot, pixels.
function cursorPacket(flags: number, slot: number, w = 0, h = 0, hx = 0, hy = 0, pixels = w * h * 4) {
  const p = packet({ kind: 2, flags, codec: slot, w, h, payload: new Array(pixels).fill(200) });
  const v = new DataView(p.buffer);
  v.setUint16(12, hx, true);
  v.setUint16(14, hy, true);
  return p;
}

describe("remote cursor", () => {
  it("stores a shape in its slot and brings it back by the cached flag", () => {
    const c = new RemoteCursor();
    c.take(cursorPacket(1 | 2, 3, 2, 2, 1, 1));
    const first = c.raw;
    expect(first).toMatchObject({ w: 2, h: 2, hx: 1, hy: 1 });
    c.take(cursorPacket(1 | 2, 4, 4, 4));
    c.take(cursorPacket(1 | 4, 3));
    expect(c.raw).toBe(first);
  });

  it("keeps the current image for a slot never seen, and ignores a shape without its pixels", () => {
    const c = new RemoteCursor();
    c.take(cursorPacket(1 | 2, 0, 2, 2));
    const image = c.raw;
    c.take(cursorPacket(1 | 4, 9));
    expect(c.raw).toBe(image);
    c.take(cursorPacket(1 | 2, 1, 4, 4, 0, 0, 10));
    expect(c.raw).toBe(image);
  });

  it("takes visibility and the host's drawing from the flags", () => {
    const c = new RemoteCursor();
    c.take(cursorPacket(1 | 8, 0));
    expect([c.visible, c.inFrame]).toEqual([true, true]);
    c.take(cursorPacket(0, 0));
    expect([c.visible, c.inFrame]).toEqual([false, false]);
  });

  it.each([
    [{ mode: "game", relative: true, localCursorPref: true }, true, false, true, "none"],
    [{ mode: "game", relative: false, localCursorPref: true }, true, false, true, "default"],
    [{ mode: "other", relative: false, localCursorPref: true }, false, false, true, "default"],
    [{ mode: "other", relative: false, localCursorPref: false }, true, true, true, "none"],
    [{ mode: "other", relative: false, localCursorPref: true }, true, true, true, "image"],
    [{ mode: "other", relative: false, localCursorPref: true }, true, false, false, "default"],
  ] as const)("chooses %j visible %s in frame %s image %s: %s", (choice, visible, inFrame, hasImage, want) => {
    const c = new RemoteCursor();
    if (hasImage) c.take(cursorPacket(1 | 2, 0, 2, 2));
    c.visible = visible;
    c.inFrame = inFrame;
    expect(chooseCursor(choice, c)).toBe(want);
  });
});

describe("scaled cursors", () => {
  it.each([
    [0.1, 32, 0.35],
    [1, 32, 1],
    [3, 32, 2],
    [2, 96, 128 / 96],
  ])("scale %s of a %i-pixel image is %s", (s, side, r) => {
    expect(cursorScale(s, { w: side, h: side })).toBeCloseTo(r);
  });

  it("reuses a variant within 0.02, keeps four, and clamps the hot spot", () => {
    const render = vi.fn((_i, w: number, h: number) => `data:${w}x${h}`);
    const v = new CursorVariants(render);
    const image = { w: 10, h: 10, hx: 10, hy: 0, rgba: new Uint8Array(400) };
    expect(v.css(image, 1)).toBe("url(data:10x10) 9 0, default");
    v.css(image, 1.015);
    expect(render).toHaveBeenCalledTimes(1);
    for (const s of [0.5, 0.7, 0.9, 1.5]) v.css(image, s);
    expect(render).toHaveBeenCalledTimes(5);
    v.css(image, 1);
    expect(render).toHaveBeenCalledTimes(6);
  });
});

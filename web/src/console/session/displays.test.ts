import { describe, expect, it } from "vitest";
import { arrangeDisplays, capForArea, locate, scaleArrangement, wanted, type Display } from "./displays";

const d = (name: string, x: number, y: number, width = 1920, height = 1080): Display => ({ name, x, y, width, height });
const three = [d("a", 0, 0), d("b", 1920, 0), d("c", 3840, 0)];
const base = { wantName: null, currentDisplay: 0, maxStreams: 4, allDisplays: false, poppedOut: new Set<string>() };

describe("wanted displays", () => {
  it.each([
    ["none without displays", [], base, []],
    ["the current display alone", three, { ...base, currentDisplay: 2 }, [2]],
    ["the named display first", three, { ...base, wantName: "b", allDisplays: true }, [1, 0, 2]],
    ["an invalid current gives the first", three, { ...base, currentDisplay: 7 }, [0]],
    ["one stream allowed", three, { ...base, maxStreams: 1, allDisplays: true }, [0]],
    ["two streams: the main and the first other", three, { ...base, maxStreams: 2, allDisplays: true }, [0, 1]],
    ["a popped-out display goes before the others", three, { ...base, maxStreams: 2, allDisplays: true, poppedOut: new Set(["c"]) }, [0, 2]],
    ["popped out without all displays", three, { ...base, poppedOut: new Set(["b"]) }, [0, 1]],
  ])("%s", (_what, displays, o, want) => {
    expect(wanted(displays, o)).toEqual(want);
  });
});

describe("capForArea", () => {
  it.each([
    [1600, 900, 900],
    [2000, 1200, 0],
    [320, 180, 360],
    [0, 900, 0],
  ])("1920×1080 in %i×%i gives %i", (w, h, cap) => {
    expect(capForArea(1920, 1080, w, h)).toBe(cap);
  });
});

describe("arrangement", () => {
  it("keeps touching displays as on the desktop, from 0,0", () => {
    expect(arrangeDisplays([d("a", -1920, 0), d("b", 0, 0)])).toEqual([
      { x: 0, y: 0, w: 1920, h: 1080 },
      { x: 1920, y: 0, w: 1920, h: 1080 },
    ]);
    expect(scaleArrangement(arrangeDisplays([d("a", -1920, 0), d("b", 0, 0)]), null)).toMatchObject({ w: 3840, h: 1080 });
  });

  it("lays overlapping displays side by side in list order", () => {
    expect(arrangeDisplays([d("a", 0, 0), d("b", 100, 100, 800, 600)])).toEqual([
      { x: 0, y: 0, w: 1920, h: 1080 },
      { x: 1920, y: 0, w: 800, h: 600 },
    ]);
  });

  it("scales into an area edge to edge", () => {
    const s = scaleArrangement(arrangeDisplays([d("a", 0, 0), d("b", 1920, 0)]), { w: 1000, h: 1000 });
    expect(s.factor).toBeCloseTo(1000 / 3840);
    expect(s.tiles).toEqual([
      { x: 0, y: 0, w: 500, h: 281 },
      { x: 500, y: 0, w: 500, h: 281 },
    ]);
    expect([s.w, s.h]).toEqual([1000, 281]);
    expect(scaleArrangement([], { w: 10, h: 10 })).toEqual({ tiles: [], w: 0, h: 0, factor: 1 });
  });
});

describe("locate", () => {
  const canvases = [
    { rect: { x: 0, y: 0, w: 100, h: 50 }, stream: 0 },
    { rect: { x: 200, y: 0, w: 100, h: 50 }, stream: 1 },
  ];
  it.each([
    [50, 25, { x: 0.5, y: 0.5, stream: 0 }],
    [120, 10, { x: 1, y: 0.2, stream: 0 }],
    [160, 10, { x: 0, y: 0.2, stream: 1 }],
    [190, 60, { x: 0, y: 1, stream: 1 }],
    [150, 25, { x: 1, y: 0.5, stream: 0 }],
  ])("%i,%i", (x, y, want) => {
    expect(locate(x, y, canvases)).toEqual(want);
  });

  it("without canvases gives the first main stream", () => {
    expect(locate(5, 5, [], 2)).toEqual({ x: 0, y: 0, stream: 2 });
  });
});

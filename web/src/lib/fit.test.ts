import { describe, expect, it } from "vitest";
import { enhanceTarget, fitSize } from "./fit";

describe("fitSize", () => {
  it.each([
    [1920, 1080, 1990, 1120, { w: 1920, h: 1080, exact: true }],
    [1920, 1080, 1980, 1100, { w: 1920, h: 1080, exact: true }],
    [1920, 1080, 2200, 1300, { w: 2200, h: 1237, exact: false }],
    [1920, 1080, 2000, 1125, { w: 2000, h: 1125, exact: false }],
    [1920, 1080, 960, 1000, { w: 960, h: 540, exact: false }],
    [1920, 1080, 1, 1, { w: 1, h: 1, exact: false }],
  ])("%i×%i in %i×%i", (w, h, aw, ah, want) => {
    expect(fitSize(w, h, aw, ah)).toEqual(want);
  });
});

describe("enhanceTarget", () => {
  it.each([
    ["within 4 % sharpens only", 1920, 1080, { w: 1990, h: 1120 }, "low", { w: 1920, h: 1080, enhance: true }],
    ["a larger box enlarges", 1920, 1080, { w: 2000, h: 1125 }, "high", { w: 2000, h: 1125, enhance: true }],
    ["a smaller box keeps the picture's size", 1920, 1080, { w: 1280, h: 720 }, "high", { w: 1920, h: 1080, enhance: false }],
    ["off keeps its size", 1280, 720, { w: 2560, h: 1440 }, "off", { w: 1280, h: 720, enhance: false }],
    ["no box sharpens only", 1280, 720, null, "medium", { w: 1280, h: 720, enhance: true }],
    ["an empty box sharpens only", 1280, 720, { w: 0, h: 10 }, "medium", { w: 1280, h: 720, enhance: true }],
    ["a non-positive picture", 0, 720, { w: 100, h: 100 }, "high", { w: 0, h: 720, enhance: false }],
  ] as const)("%s", (_what, w, h, area, level, want) => {
    expect(enhanceTarget(w, h, area, level)).toEqual(want);
  });
});

import { afterEach, describe, expect, it, vi } from "vitest";
import { enhancerAccess } from "./enhancer";
import type { EnhanceSource, Enhancer } from "./picture-enhancer";

const picture = {} as EnhanceSource;
const canvas = {} as OffscreenCanvas;

// Enhancers whose render answers from `script`, one entry per call: a
// canvas, null, "throw", or "lose" (renders, then reports its context lost).
function scripted(script: (OffscreenCanvas | null | "throw" | "lose")[]) {
  const made: { renders: number; lost: boolean }[] = [];
  const make = (): Enhancer => {
    const state = { renders: 0, lost: false };
    made.push(state);
    return {
      get lost() {
        return state.lost;
      },
      render() {
        state.renders++;
        const next = script.shift();
        if (next === "throw" || next === undefined) throw new Error("no WebGL2");
        if (next === "lose") {
          state.lost = true;
          return canvas;
        }
        return next;
      },
    };
  };
  return { made, enhance: enhancerAccess(make, () => true) };
}

afterEach(() => vi.restoreAllMocks());

describe("the worker's enhancer", () => {
  it("gives up after three failures in a row with one log line, and tries no fourth time", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = scripted(["throw", "throw", "throw", canvas]);
    for (let i = 0; i < 5; i++) expect(t.enhance(picture, 10, 10, "high")).toBeNull();
    expect(t.made.length).toBe(3);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(["picture enhancement unavailable, using the browser's scaling"]);
  });

  it("counts only failures in a row: a null result clears the count", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = scripted(["throw", "throw", null, "throw", "throw", canvas]);
    const results = Array.from({ length: 6 }, () => t.enhance(picture, 10, 10, "low"));
    expect(results).toEqual([null, null, null, null, null, canvas]);
    expect(warn).not.toHaveBeenCalled();
  });

  it("keeps a working enhancer and makes a new one once its context is lost", () => {
    const t = scripted([canvas, "lose", canvas]);
    expect([t.enhance(picture, 10, 10, "high"), t.enhance(picture, 10, 10, "high"), t.enhance(picture, 10, 10, "high")]).toEqual([
      canvas, canvas, canvas,
    ]);
    expect(t.made.map((m) => m.renders)).toEqual([2, 1]);
  });
});

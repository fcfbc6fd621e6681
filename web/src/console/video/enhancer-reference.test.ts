import { describe, expect, it } from "vitest";
import { cubicWeights, enhanceReference, sharpen, upscale, type FloatImage } from "./enhancer-reference";

function image(w: number, h: number, at: (x: number, y: number) => [number, number, number]): FloatImage {
  const rgb = new Float32Array(w * h * 3);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) rgb.set(at(x, y), (y * w + x) * 3);
  return { w, h, rgb };
}

describe("the enhancer's passes", () => {
  it("weigh the four taps to 1 at every fraction", () => {
    for (const f of [0, 0.1, 0.25, 0.5, 0.75, 0.99]) expect(cubicWeights(f).reduce((a, b) => a + b)).toBeCloseTo(1, 12);
  });

  it("keep a flat area's colour at high, and every pixel at peak 0", () => {
    const flat = image(6, 5, () => [0.3, 0.55, 0.8]);
    expect([...enhanceReference(flat, 6, 5, "high").rgb].every((v, i) => Math.abs(v - flat.rgb[i]!) < 1e-6)).toBe(true);
    const busy = image(7, 6, (x, y) => [((x * 37 + y * 11) % 17) / 16, ((x * 5 + y * 29) % 13) / 12, (x ^ y) / 7]);
    expect(sharpen(busy, 0).rgb).toEqual(busy.rgb);
  });

  it("sharpens a soft edge at high, raising its steepest step", () => {
    const soft = image(8, 1, (x) => {
      const v = [0.2, 0.2, 0.2, 0.4, 0.6, 0.8, 0.8, 0.8][x]!;
      return [v, v, v];
    });
    const step = (img: FloatImage) => Math.max(...Array.from({ length: img.w - 1 }, (_, x) => img.rgb[(x + 1) * 3]! - img.rgb[x * 3]!));
    expect(step(sharpen(soft, -0.14))).toBeGreaterThan(step(soft));
  });

  it.each([1.5, 2])("enlarge a black and white edge by %f within its four nearest texels", (factor) => {
    const src = image(8, 8, (x) => (x < 4 ? [0, 0, 0] : [1, 1, 1]));
    const w = src.w * factor;
    const out = upscale(src, w, w);
    for (let y = 0; y < w; y++) {
      for (let x = 0; x < w; x++) {
        // The nearest texels on the x axis, as the pass finds them.
        const t = Math.floor((x + 0.5) / factor - 0.5);
        const near = [Math.max(0, t), Math.min(src.w - 1, t + 1)].map((i) => (i < 4 ? 0 : 1));
        const v = out.rgb[(y * w + x) * 3]!;
        expect(v).toBeGreaterThanOrEqual(Math.min(...near));
        expect(v).toBeLessThanOrEqual(Math.max(...near));
      }
    }
    // The edge is interpolated, not copied.
    expect([...out.rgb].some((v) => v > 0 && v < 1)).toBe(true);
  });
});

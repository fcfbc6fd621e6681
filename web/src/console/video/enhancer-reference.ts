// The enhancer's two passes on the CPU, from their formulas, in floating
// point: what the GPU's result is checked against in the tests and the
// benchmark. Pictures are held top row first, three channels from 0 to 1.
// Nothing of the pages imports this.
import type { Enhance } from "../worker/messages";
import { PEAK } from "./picture-enhancer";

export interface FloatImage {
  w: number;
  h: number;
  rgb: Float32Array;
}

export function fromRgba8(w: number, h: number, rgba: ArrayLike<number>): FloatImage {
  const rgb = new Float32Array(w * h * 3);
  for (let i = 0; i < w * h; i++) for (let c = 0; c < 3; c++) rgb[i * 3 + c] = rgba[i * 4 + c]! / 255;
  return { w, h, rgb };
}

export function fromRgb8(w: number, h: number, bytes: ArrayLike<number>): FloatImage {
  const rgb = new Float32Array(w * h * 3);
  for (let i = 0; i < w * h * 3; i++) rgb[i] = bytes[i]! / 255;
  return { w, h, rgb };
}

/** The Catmull-Rom weights (a = −0.5) of the four taps around a fraction f. */
export function cubicWeights(f: number): [number, number, number, number] {
  const f2 = f * f;
  const f3 = f2 * f;
  return [-0.5 * f + f2 - 0.5 * f3, 1 - 2.5 * f2 + 1.5 * f3, 0.5 * f + 2 * f2 - 1.5 * f3, -0.5 * f2 + 0.5 * f3];
}

const clampIndex = (i: number, n: number) => Math.min(n - 1, Math.max(0, i));

function texel(img: FloatImage, x: number, y: number, c: number): number {
  return img.rgb[(clampIndex(y, img.h) * img.w + clampIndex(x, img.w)) * 3 + c]!;
}

/** A linearly filtered fetch at (px, py) in texels, as a GPU does with clamped edges. */
function linear(img: FloatImage, px: number, py: number, c: number): number {
  const sx = px - 0.5;
  const sy = py - 0.5;
  const x0 = Math.floor(sx);
  const y0 = Math.floor(sy);
  const fx = sx - x0;
  const fy = sy - y0;
  const top = texel(img, x0, y0, c) * (1 - fx) + texel(img, x0 + 1, y0, c) * fx;
  const bottom = texel(img, x0, y0 + 1, c) * (1 - fx) + texel(img, x0 + 1, y0 + 1, c) * fx;
  return top * (1 - fy) + bottom * fy;
}

/** The bicubic enlargement to w × h, held within the four nearest source texels. */
export function upscale(src: FloatImage, w: number, h: number): FloatImage {
  const out = new Float32Array(w * h * 3);
  const rx = src.w / w;
  const ry = src.h / h;
  for (let y = 0; y < h; y++) {
    const qy = (y + 0.5) * ry;
    const ty = Math.floor(qy - 0.5) + 0.5;
    const wy = cubicWeights(qy - ty);
    const py = [ty - 1, ty + wy[2] / (wy[1] + wy[2]), ty + 2];
    const vy = [wy[0], wy[1] + wy[2], wy[3]];
    for (let x = 0; x < w; x++) {
      const qx = (x + 0.5) * rx;
      const tx = Math.floor(qx - 0.5) + 0.5;
      const wx = cubicWeights(qx - tx);
      const px = [tx - 1, tx + wx[2] / (wx[1] + wx[2]), tx + 2];
      const vx = [wx[0], wx[1] + wx[2], wx[3]];
      const ix = Math.floor(tx);
      const iy = Math.floor(ty);
      for (let c = 0; c < 3; c++) {
        let sum = 0;
        for (let j = 0; j < 3; j++) for (let i = 0; i < 3; i++) sum += linear(src, px[i]!, py[j]!, c) * vx[i]! * vy[j]!;
        const near = [texel(src, ix, iy, c), texel(src, ix + 1, iy, c), texel(src, ix, iy + 1, c), texel(src, ix + 1, iy + 1, c)];
        out[(y * w + x) * 3 + c] = Math.min(Math.max(...near), Math.max(Math.min(...near), sum));
      }
    }
  }
  return { w, h, rgb: out };
}

const luma = (img: FloatImage, x: number, y: number) =>
  0.2126 * texel(img, x, y, 0) + 0.7152 * texel(img, x, y, 1) + 0.0722 * texel(img, x, y, 2);

/** The contrast-adaptive sharpening at a peak (0 leaves the picture as it is). */
export function sharpen(img: FloatImage, peak: number): FloatImage {
  const out = new Float32Array(img.w * img.h * 3);
  for (let y = 0; y < img.h; y++) {
    for (let x = 0; x < img.w; x++) {
      const e = luma(img, x, y);
      const [a, b, c] = [luma(img, x - 1, y - 1), luma(img, x, y - 1), luma(img, x + 1, y - 1)];
      const [d, f] = [luma(img, x - 1, y), luma(img, x + 1, y)];
      const [g, hh, i] = [luma(img, x - 1, y + 1), luma(img, x, y + 1), luma(img, x + 1, y + 1)];
      let mn = Math.min(b, d, e, f, hh);
      mn += Math.min(mn, a, c, g, i);
      let mx = Math.max(b, d, e, f, hh);
      mx += Math.max(mx, a, c, g, i);
      const amp = Math.min(1, Math.max(0, Math.sqrt(Math.min(mn, 2 - mx) / Math.max(mx, 0.00001))));
      const w = amp * peak;
      const l = (e + w * (b + d + f + hh)) / (1 + 4 * w);
      for (let ch = 0; ch < 3; ch++) {
        const at = (y * img.w + x) * 3 + ch;
        out[at] = Math.min(1, Math.max(0, img.rgb[at]! + (l - e)));
      }
    }
  }
  return { w: img.w, h: img.h, rgb: out };
}

/** Both passes, as the enhancer draws a picture at w × h. */
export function enhanceReference(src: FloatImage, w: number, h: number, level: Enhance): FloatImage {
  return sharpen(w === src.w && h === src.h ? src : upscale(src, w, h), PEAK[level]);
}

// The picture enhancer: upscales and sharpens a picture on the GPU. Until it
// is built it is unavailable, and the browser scales.
import type { Enhance } from "../worker/messages";

export function enhance(
  _picture: CanvasImageSource,
  _w: number,
  _h: number,
  _level: Enhance,
): OffscreenCanvas | null {
  return null;
}

// The worker's access to the picture enhancer: one enhancer serves every
// picture the worker draws; it is made on the first enhanced picture, made
// again after its context was lost or it failed, and given up for the life of
// the worker after three failures in a row, when the browser scales instead.
import type { Enhance } from "../worker/messages";
import { PictureEnhancer, type EnhanceSource, type Enhancer } from "./picture-enhancer";

export const FAILURE_LIMIT = 3;

export type EnhanceFn = (picture: EnhanceSource, w: number, h: number, level: Enhance) => OffscreenCanvas | null;

/** An access function over enhancers from `make`. */
export function enhancerAccess(
  make: () => Enhancer = () => new PictureEnhancer(),
  available: () => boolean = () => typeof OffscreenCanvas === "function",
): EnhanceFn {
  let shared: Enhancer | null = null;
  let failures = 0;
  return (picture, w, h, level) => {
    if (failures >= FAILURE_LIMIT || !available()) return null;
    try {
      if (!shared || shared.lost) shared = make();
      const canvas = shared.render(picture, w, h, level);
      failures = 0;
      return canvas;
    } catch (e) {
      shared = null;
      failures++;
      if (failures === FAILURE_LIMIT) console.warn("picture enhancement unavailable, using the browser's scaling", e);
      return null;
    }
  };
}

/** The picture enlarged and sharpened on the worker's enhancer, or null when the browser must scale it. */
export const enhance: EnhanceFn = enhancerAccess();

// How a picture fits its box, shared by the worker's drawing and the page's
// layout.
import type { Enhance } from "../console/worker/messages";

export interface Fitted {
  w: number;
  h: number;
  exact: boolean;
}

/** Scales w × h into aw × ah; within 4 % above its own size it keeps it. */
export function fitSize(w: number, h: number, aw: number, ah: number): Fitted {
  const s = Math.min(aw / w, ah / h);
  if (s >= 1 && s < 1.04) return { w, h, exact: true };
  return { w: Math.max(1, Math.floor(w * s)), h: Math.max(1, Math.floor(h * s)), exact: false };
}

export interface Target {
  w: number;
  h: number;
  enhance: boolean;
}

/**
 * The size a picture is drawn at, and whether it is enhanced: never below
 * its own size (shrinking is the page's styling), enhanced when the level
 * asks for it, enlarged when the box is at least 4 % larger.
 */
export function enhanceTarget(w: number, h: number, area: { w: number; h: number } | null, level: Enhance): Target {
  const own = { w, h, enhance: false };
  if (level === "off" || w <= 0 || h <= 0) return own;
  const fitted = area && area.w > 0 && area.h > 0 ? fitSize(w, h, area.w, area.h) : { w, h };
  if (fitted.w < w || fitted.h < h) return own;
  return { w: fitted.w, h: fitted.h, enhance: true };
}

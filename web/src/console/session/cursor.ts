// The host's cursor as the page's own: cursor packets keep the current
// image and the slots, and each picture gets the cursor its input wants,
// scaled to the picture.
import { readCursorHeader } from "../../lib/media";

export interface CursorImage {
  w: number;
  h: number;
  hx: number;
  hy: number;
  rgba: Uint8Array;
}

export const CURSOR_MIN_SCALE = 0.35;
export const CURSOR_MAX_SCALE = 2;
export const CURSOR_MAX_SIDE = 128;
export const CURSOR_VARIANTS = 4;
export const CURSOR_SCALE_MATCH = 0.02;

export class RemoteCursor {
  raw: CursorImage | null = null;
  visible = true;
  inFrame = false;
  private slots = new Map<number, CursorImage>();

  /** Takes one cursor packet (header and pixels). */
  take(packet: Uint8Array): void {
    if (packet.byteLength < 24) return;
    const h = readCursorHeader(packet);
    this.visible = h.visible;
    this.inFrame = h.hostDrawn;
    const headerLen = packet[3]!;
    const pixels = headerLen >= 24 && headerLen <= packet.byteLength ? packet.subarray(headerLen) : new Uint8Array(0);
    if (h.hasShape && h.width > 0 && h.height > 0 && pixels.byteLength >= h.width * h.height * 4) {
      const image = { w: h.width, h: h.height, hx: h.hotX, hy: h.hotY, rgba: pixels.slice(0, h.width * h.height * 4) };
      this.slots.set(h.slot, image);
      this.raw = image;
    } else if (h.useCached) {
      this.raw = this.slots.get(h.slot) ?? this.raw;
    }
  }

  /** Slots live for one connection attempt. */
  clearSlots(): void {
    this.slots.clear();
  }
}

/** The scale of the local copy of an image shown at `streamScale`. */
export function cursorScale(streamScale: number, image: { w: number; h: number }): number {
  return Math.min(Math.max(streamScale, CURSOR_MIN_SCALE), CURSOR_MAX_SCALE, CURSOR_MAX_SIDE / Math.max(image.w, image.h));
}

export interface CursorChoice {
  mode: "game" | "other";
  relative: boolean;
  localCursorPref: boolean;
}

/** "none", "default", or the remote image. */
export function chooseCursor(c: CursorChoice, cursor: RemoteCursor): "none" | "default" | "image" {
  if (c.mode === "game" || !cursor.visible || c.relative) return c.relative ? "none" : "default";
  if (cursor.inFrame && !c.localCursorPref) return "none";
  if (!cursor.raw) return "default";
  return "image";
}

/** Draws an image scaled to w × h and gives it as a PNG data URL. */
export type CursorRenderer = (image: CursorImage, w: number, h: number) => string;

/** The scaled CSS cursors of one image: a variant within 0.02 is reused, four are kept. */
export class CursorVariants {
  private variants: { image: CursorImage; r: number; css: string }[] = [];

  constructor(private readonly render: CursorRenderer) {}

  css(image: CursorImage, streamScale: number): string {
    const r = cursorScale(streamScale, image);
    const kept = this.variants.find((v) => v.image === image && Math.abs(v.r - r) <= CURSOR_SCALE_MATCH);
    if (kept) return kept.css;
    const w = Math.max(1, Math.round(image.w * r));
    const h = Math.max(1, Math.round(image.h * r));
    const hx = Math.min(w - 1, Math.round(image.hx * r));
    const hy = Math.min(h - 1, Math.round(image.hy * r));
    const css = `url(${this.render(image, w, h)}) ${hx} ${hy}, default`;
    this.variants = [{ image, r, css }, ...this.variants.filter((v) => v.image === image)].slice(0, CURSOR_VARIANTS);
    return css;
  }
}

// Scrolling a picture larger than its host by the pointer: proportionally
// ("auto"), at the edges ("edge"), or with the scroll bars alone ("bar").
import type { ScrollStyle } from "../store";

export interface EdgeScrollerOptions {
  /** The style to scroll by, asked on every pointer move. */
  mode(): ScrollStyle;
  /** The picture moved under a still pointer, now at this client position (or where it was). */
  moved(p?: { x: number; y: number }): void;
  /** Moves the system pointer to a client position. */
  warp?(x: number, y: number): Promise<unknown>;
  now?(): number;
  requestFrame?(cb: () => void): number;
  cancelFrame?(id: number): void;
  devicePixelRatio?(): number;
}

/**
 * The style of a session's picture: the user's style while the picture is
 * at its natural size and the pointer moves absolutely; a zoomed picture
 * and a captured pointer scroll with the bars.
 */
export function scrollStyleFor(o: {
  nativeScale: boolean;
  zoom: number;
  relative: boolean;
  gamePaused: boolean;
  style: ScrollStyle;
}): ScrollStyle {
  return o.nativeScale && o.zoom === 1 && !o.relative && !o.gamePaused ? o.style : "bar";
}

const BAND = 64;
// Timed scrolling moves depth × 6 pixels a second; a long frame counts as 100 ms.
const SPEED = 6;
const MAX_FRAME_MS = 100;

type Axis = { x: number; y: number };

/** How far a pointer offset lies into the edge bands of a box (negative toward the start). */
export function edgeDepth(p: number, size: number): number {
  const b = Math.min(BAND, size / 2);
  const q = Math.max(0, Math.min(size, p));
  if (q < b) return q - b;
  if (q > size - b) return q - (size - b);
  return 0;
}

export class EdgeScroller {
  host: HTMLElement | null = null;
  armed = false;
  depth: Axis = { x: 0, y: 0 };
  pos: Axis = { x: 0, y: 0 };
  private frame: number | null = null;
  private lastTick = 0;
  private warp: ((x: number, y: number) => Promise<unknown>) | null;
  warping = false;
  private readonly onMove = (e: Event) => this.pointerMove(e as PointerEvent);
  private readonly onLeave = (e: Event) => {
    if (e.target === this.host) this.leave();
  };

  constructor(readonly options: EdgeScrollerOptions) {
    this.warp = options.warp ?? null;
  }

  attach(host: HTMLElement): void {
    this.detach();
    this.host = host;
    this.pos = { x: host.scrollLeft, y: host.scrollTop };
    host.addEventListener("pointermove", this.onMove, true);
    host.addEventListener("pointerleave", this.onLeave, true);
  }

  detach(): void {
    this.leave();
    this.host?.removeEventListener("pointermove", this.onMove, true);
    this.host?.removeEventListener("pointerleave", this.onLeave, true);
    this.host = null;
  }

  private leave(): void {
    this.armed = false;
    this.stop();
  }

  private pointerMove(e: PointerEvent): void {
    const host = this.host;
    if (!host) return;
    const style = this.options.mode();
    if (style === "bar") return this.leave();
    const r = host.getBoundingClientRect();
    const w = host.clientWidth;
    const h = host.clientHeight;
    const px = e.clientX - r.left;
    const py = e.clientY - r.top;
    if (style === "auto") {
      this.stop();
      const share = (p: number, size: number) => (size > 0 ? Math.max(0, Math.min(1, p / size)) : 0);
      this.scrollTo((host.scrollWidth - w) * share(px, w), (host.scrollHeight - h) * share(py, h));
      return;
    }
    const d = { x: edgeDepth(px, w), y: edgeDepth(py, h) };
    // A pointer that comes in across an edge must not scroll on its way in.
    if (!this.armed) {
      if (d.x !== 0 || d.y !== 0) return;
      this.armed = true;
    }
    if (this.warp && e.pointerType === "mouse") return this.push(e, d);
    this.depth = d;
    if (d.x !== 0 || d.y !== 0) this.startTimed();
    else this.stop();
  }

  // Scrolls by the depth and puts the system pointer back against the scroll,
  // so the user can keep pushing at an edge the pointer never reaches.
  private push(e: PointerEvent, d: Axis): void {
    const plain = e.button === -1;
    if (this.warping) {
      if (plain) e.stopPropagation();
      return;
    }
    const host = this.host!;
    const before = { x: host.scrollLeft, y: host.scrollTop };
    if (!this.scrollTo(this.pos.x + d.x, this.pos.y + d.y)) return;
    const dx = host.scrollLeft - before.x;
    const dy = host.scrollTop - before.y;
    if (dx === 0 && dy === 0) return;
    if (plain) e.stopPropagation();
    const old = { x: e.clientX, y: e.clientY };
    const to = { x: dx ? old.x - dx - Math.sign(dx) : old.x, y: dy ? old.y - dy - Math.sign(dy) : old.y };
    this.warping = true;
    const warp = this.warp!;
    warp(to.x, to.y).then(
      () => {
        this.warping = false;
        this.options.moved(to);
      },
      () => {
        // No warping here: the edges scroll by time for the rest of this scroller's life.
        this.warping = false;
        this.warp = null;
        this.options.moved(old);
        if (this.armed && this.host && this.options.mode() === "edge") {
          this.depth = d;
          this.startTimed();
        }
      },
    );
  }

  private now(): number {
    return this.options.now ? this.options.now() : performance.now();
  }

  private startTimed(): void {
    if (this.frame !== null) return;
    this.lastTick = this.now();
    this.frame = this.requestFrame(() => this.tick());
  }

  private stop(): void {
    this.depth = { x: 0, y: 0 };
    if (this.frame === null) return;
    (this.options.cancelFrame ?? cancelAnimationFrame)(this.frame);
    this.frame = null;
  }

  private requestFrame(cb: () => void): number {
    return (this.options.requestFrame ?? requestAnimationFrame)(cb);
  }

  private tick(): void {
    this.frame = null;
    const host = this.host;
    if (!host || this.options.mode() !== "edge") return;
    const now = this.now();
    const k = (SPEED * Math.min(now - this.lastTick, MAX_FRAME_MS)) / 1000;
    this.lastTick = now;
    if (this.scrollTo(this.pos.x + this.depth.x * k, this.pos.y + this.depth.y * k)) this.options.moved();
    const atEnd = (depth: number, at: number, max: number) => depth === 0 || (depth < 0 ? at <= 0 : at >= max);
    const done =
      atEnd(this.depth.x, this.pos.x, host.scrollWidth - host.clientWidth) &&
      atEnd(this.depth.y, this.pos.y, host.scrollHeight - host.clientHeight);
    if (!done) this.frame = this.requestFrame(() => this.tick());
  }

  /** Scrolls to a fractional position, applied in whole device pixels; false when nothing moved. */
  scrollTo(x: number, y: number): boolean {
    const host = this.host;
    if (!host) return false;
    // The bars may have moved the box since; start from where it really is.
    if (Math.abs(this.pos.x - host.scrollLeft) >= 1) this.pos.x = host.scrollLeft;
    if (Math.abs(this.pos.y - host.scrollTop) >= 1) this.pos.y = host.scrollTop;
    const nx = Math.max(0, Math.min(host.scrollWidth - host.clientWidth, x));
    const ny = Math.max(0, Math.min(host.scrollHeight - host.clientHeight, y));
    if (Math.abs(nx - this.pos.x) < 0.01 && Math.abs(ny - this.pos.y) < 0.01) return false;
    this.pos = { x: nx, y: ny };
    const dpr = this.options.devicePixelRatio?.() || globalThis.devicePixelRatio || 1;
    host.scrollLeft = Math.round(nx * dpr) / dpr;
    host.scrollTop = Math.round(ny * dpr) / dpr;
    return true;
  }
}

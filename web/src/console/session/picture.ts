// The picture side of a session: which of the host's displays are streamed
// and at what cap, one canvas per stream laid out in the session's screen
// element, the area each stream is drawn into, the stream under a pointer,
// and the host's cursor as the page's own.
import { enhanceTarget, fitSize } from "../../lib/fit";
import type { ViewHandle } from "../client";
import { EdgeScroller, scrollStyleFor } from "../input/edge-scroller";
import type { InputCapture } from "../input/input-capture";
import type { ScrollStyle } from "../store";
import type { Area, Enhance } from "../worker/messages";
import { chooseCursor, CursorVariants, RemoteCursor, type CursorImage, type CursorRenderer } from "./cursor";
import {
  arrangeDisplays, capForArea, locate, MAX_STREAMS, scaleArrangement, wanted, type Located, type Rect,
} from "./displays";

export const VIEW_DEBOUNCE_MS = 400;
export const ZOOM_STEPS = [1.5, 2, 2.5, 3, 3.5, 4] as const;
export const BLANK = { w: 16, h: 9 };

export type ScaleMode = "fit" | "native";

/** A display as the hello and the displays events give it. */
export interface DisplayInfo {
  index: number;
  name: string;
  primary: boolean;
  width: number;
  height: number;
  x: number;
  y: number;
}

export interface StreamWish {
  display: number;
  maxShort: number;
}

/** What the picture uses of a display's own window. */
export interface PopoutHome {
  readonly viewport: Area | null;
  readonly dpr: number;
  readonly doc: Document | null;
  readonly screen: HTMLElement | null;
  onClosed: (() => void) | null;
  close(): void;
}

/** A display shown in a window of its own, with the window's own input. */
export interface Popout {
  name: string;
  popout: PopoutHome;
  input: InputCapture;
}

export interface Preferences {
  enhance: Enhance;
  localCursor: boolean;
  scrollStyle: ScrollStyle;
}

/** What the picture uses of its session and the page. */
export interface PictureEnv {
  view(): ViewHandle;
  input(): InputCapture;
  /** The session has an id and isn't disposed. */
  canSend(): boolean;
  sendView(streams: StreamWish[]): void;
  notify(): void;
  preferences(): Preferences;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  devicePixelRatio?(): number;
  renderCursor?: CursorRenderer;
  warp?(x: number, y: number): Promise<unknown>;
}

export function readDisplays(list: unknown): DisplayInfo[] {
  if (!Array.isArray(list)) return [];
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return list.map((raw: unknown, i) => {
    const d = (raw ?? {}) as Record<string, unknown>;
    return {
      index: typeof d.index === "number" ? d.index : i,
      name: typeof d.name === "string" ? d.name : "",
      primary: d.primary === true,
      width: num(d.width),
      height: num(d.height),
      x: num(d.x),
      y: num(d.y),
    };
  });
}

function sameView(a: readonly StreamWish[], b: readonly StreamWish[] | null): boolean {
  return !!b && a.length === b.length && a.every((e, i) => e.display === b[i]!.display && e.maxShort === b[i]!.maxShort);
}

function sameDisplays(a: readonly StreamWish[], b: readonly StreamWish[] | null): boolean {
  return !!b && a.length === b.length && a.every((e, i) => e.display === b[i]!.display);
}

/** The host's cursor image drawn at w × h, as a PNG data URL. */
export function renderCursorPng(image: CursorImage, w: number, h: number): string {
  const src = document.createElement("canvas");
  src.width = image.w;
  src.height = image.h;
  src.getContext("2d")?.putImageData(new ImageData(new Uint8ClampedArray(image.rgba), image.w, image.h), 0, 0);
  const out = document.createElement("canvas");
  out.width = w;
  out.height = h;
  const ctx = out.getContext("2d");
  if (ctx) {
    ctx.imageSmoothingEnabled = true;
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(src, 0, 0, w, h);
  }
  return out.toDataURL("image/png");
}

interface Placed {
  stream: number;
  /** In device pixels, within the screen. */
  tile: Rect;
  w: number;
  h: number;
}

export class Picture {
  displays: DisplayInfo[] = [];
  currentDisplay = 0;
  shown: number[] = [0];
  maxStreams = 1;
  allDisplays = false;
  wantName: string | null = null;
  readonly screen: HTMLDivElement;
  readonly canvases: HTMLCanvasElement[] = [];
  readonly canvasHome: (Popout | null)[] = [null];
  readonly frames: Area[] = [{ ...BLANK }];
  hostEl: HTMLElement | null = null;
  viewport: Area | null = null;
  sentView: StreamWish[] | null = null;
  viewTimer: unknown = null;
  viewAt = -Infinity;
  readonly sentLayouts: (string | undefined)[] = [];
  scaleMode: ScaleMode = "fit";
  zoom = 1;
  interactive = false;
  readonly scroller: EdgeScroller;
  readonly cursor = new RemoteCursor();
  readonly cursorCss = new Map<HTMLElement, string>();
  /** The attached pop-out windows by the name of the display they show, in attach order. */
  readonly popouts = new Map<string, Popout>();
  /** Where each main canvas was put, in CSS pixels. */
  private placed = new Map<number, Rect>();
  private observer: ResizeObserver | null = null;
  private readonly variants: CursorVariants;

  constructor(private readonly env: PictureEnv) {
    this.screen = document.createElement("div");
    this.screen.className = "remote-screen";
    this.screen.tabIndex = 0;
    const canvas = this.newCanvas(document);
    this.screen.append(canvas);
    this.canvases.push(canvas);
    this.variants = new CursorVariants(env.renderCursor ?? renderCursorPng);
    this.scroller = new EdgeScroller({
      mode: () => this.scrollStyle(),
      moved: (p) => env.input().repoint(p),
      ...(env.warp ? { warp: env.warp } : {}),
    });
  }

  // ---- derived ----

  get nativeScale(): boolean {
    return this.scaleMode === "native" && this.interactive;
  }
  get enhanceLevel(): Enhance {
    return this.interactive ? this.env.preferences().enhance : "off";
  }
  get streamCount(): number {
    const n = this.shown.length;
    const valid = this.shown.every((d) => d >= 0 && d < this.displays.length);
    return n >= 2 && valid && this.canvases.length >= n ? n : 1;
  }
  get mainStreams(): number[] {
    const out: number[] = [];
    for (let s = 0; s < this.streamCount; s++) if (!this.canvasHome[s]) out.push(s);
    return out;
  }
  preferences(): Preferences {
    return this.env.preferences();
  }
  canShowAll(): boolean {
    return this.displays.length > 1 && this.maxStreams > 1;
  }
  scrollStyle(): ScrollStyle {
    const input = this.env.input();
    return scrollStyleFor({
      nativeScale: this.nativeScale,
      zoom: this.zoom,
      relative: input.relative,
      gamePaused: input.gamePaused,
      style: this.env.preferences().scrollStyle,
    });
  }

  private dpr(): number {
    const r = this.env.devicePixelRatio?.() ?? (typeof window === "undefined" ? 1 : window.devicePixelRatio);
    return r > 0 ? r : 1;
  }

  private poppedOut(): Set<string> {
    return new Set(this.popouts.keys());
  }

  popoutOf(display: number): Popout | null {
    const name = this.displays[display]?.name;
    return name === undefined ? null : (this.popouts.get(name) ?? null);
  }

  // ---- displays and the stream list ----

  /** A display list from the host's hello or displays event. */
  setShown(displays: DisplayInfo[], current: number, shown: number[] | null | undefined): void {
    this.displays = displays;
    this.currentDisplay = current;
    this.shown = shown && shown.length > 0 ? [...shown] : [current];
    if (this.wantName === null) this.wantName = displays[current]?.name ?? null;
    for (const p of [...this.popouts.values()]) {
      const gone = displays.length > 0 && !displays.some((d) => d.name === p.name);
      if (gone || this.maxStreams < 2) this.detachPopout(p);
    }
    this.placeCanvases(this.shown);
    this.layout();
  }

  wantedDisplays(): number[] {
    return wanted(this.displays, {
      wantName: this.wantName,
      currentDisplay: this.currentDisplay,
      maxStreams: this.maxStreams,
      allDisplays: this.allDisplays,
      poppedOut: this.poppedOut(),
    });
  }

  /** The stream list to ask for: each display capped to the space it is shown in. */
  wantedView(): StreamWish[] {
    const wantedIdx = this.wantedDisplays();
    const caps = new Map<number, number>();
    const main = wantedIdx.filter((i) => !this.popoutOf(i));
    const vp = this.viewport;
    if (vp && !this.nativeScale && main.length > 0) {
      if (main.length === 1) {
        const d = this.displays[main[0]!]!;
        caps.set(main[0]!, capForArea(d.width, d.height, vp.w, vp.h));
      } else {
        const { tiles } = scaleArrangement(arrangeDisplays(main.map((i) => this.displays[i]!)), vp);
        main.forEach((i, k) => {
          const d = this.displays[i]!;
          caps.set(i, capForArea(d.width, d.height, tiles[k]!.w, tiles[k]!.h));
        });
      }
    }
    for (const i of wantedIdx) {
      const p = this.popoutOf(i);
      const d = this.displays[i]!;
      const vp = p?.popout.viewport;
      if (vp) caps.set(i, capForArea(d.width, d.height, vp.w, vp.h));
    }
    return wantedIdx.map((display) => ({ display, maxShort: caps.get(display) ?? 0 }));
  }

  /** Sends the wanted list: at once for a change of displays, else 400 ms after the last update. */
  updateView(force = false): void {
    if (!this.env.canSend()) return;
    const v = this.wantedView();
    if (v.length === 0) return;
    this.cancelViewTimer();
    if (sameView(v, this.sentView)) return;
    const now = this.env.now();
    const atOnce = force || !sameDisplays(v, this.sentView) || now - this.viewAt >= VIEW_DEBOUNCE_MS;
    this.viewAt = now;
    if (atOnce) {
      this.sendView(v);
      return;
    }
    this.viewTimer = this.env.setTimeout(() => {
      this.viewTimer = null;
      this.sendView(v);
    }, VIEW_DEBOUNCE_MS);
  }

  private sendView(v: StreamWish[]): void {
    if (!this.env.canSend()) return;
    this.placeCanvases(v.map((e) => e.display));
    this.sentView = v;
    this.env.sendView(v);
  }

  cancelViewTimer(): void {
    if (this.viewTimer !== null) this.env.clearTimeout(this.viewTimer);
    this.viewTimer = null;
  }

  /** A new attempt sends its own list and forgets the last one sent. */
  forgetSentView(): void {
    this.cancelViewTimer();
    this.sentView = null;
  }

  /** The pop-out stops being a home: its input goes, its window closes, and no key stays pressed. */
  detachPopout(p: Popout): void {
    if (this.popouts.get(p.name) !== p) return;
    this.popouts.delete(p.name);
    p.input.dispose();
    p.popout.onClosed = null;
    p.popout.close();
    this.env.input().releaseAll();
  }

  /** The pop-out's window went by itself: it stops being a home. */
  forgetPopout(p: Popout): void {
    if (this.popouts.get(p.name) !== p) return;
    this.popouts.delete(p.name);
    p.input.dispose();
    this.env.input().releaseAll();
  }

  /** Pop-outs came or went: the canvases move to their homes and the host hears of it. */
  popoutsChanged(): void {
    this.placeCanvases(this.sentView ? this.sentView.map((e) => e.display) : this.shown);
    this.layout();
    this.updateView();
    this.env.notify();
  }

  // ---- canvases ----

  private newCanvas(doc: Document): HTMLCanvasElement {
    const c = doc.createElement("canvas");
    c.className = "remote-canvas";
    c.width = BLANK.w;
    c.height = BLANK.h;
    return c;
  }

  /** One canvas per stream, in the window that shows its display. */
  placeCanvases(displayIdx: readonly number[]): void {
    const k = Math.min(displayIdx.length, MAX_STREAMS);
    // With every stream popped out, the first comes back so the main view keeps a picture.
    if (k > 0 && displayIdx.slice(0, k).every((d) => this.popoutOf(d))) this.detachPopout(this.popoutOf(displayIdx[0]!)!);
    for (let i = 0; i < k; i++) {
      const home = this.popoutOf(displayIdx[i]!);
      const old = this.canvases[i];
      if (old && (this.canvasHome[i] ?? null) === home) continue;
      old?.remove();
      const c = this.newCanvas(home?.popout.doc ?? document);
      (home?.popout.screen ?? this.screen).append(c);
      this.canvases[i] = c;
      this.canvasHome[i] = home;
      this.sentLayouts[i] = undefined;
      this.env.view().addCanvas(i, c);
    }
  }

  // ---- layout ----

  attach(el: HTMLElement): void {
    this.detach();
    el.append(this.screen);
    this.hostEl = el;
    this.scroller.attach(el);
    if (typeof ResizeObserver !== "undefined") {
      this.observer = new ResizeObserver(() => this.layout());
      this.observer.observe(el);
    }
    this.layout();
  }

  detach(): void {
    this.observer?.disconnect();
    this.observer = null;
    this.scroller.detach();
    this.screen.remove();
    this.hostEl = null;
  }

  setInteractive(on: boolean): void {
    this.interactive = on;
    const input = this.env.input();
    input.setInteractive(on);
    if (!on) input.releaseAll();
    this.layout();
  }

  /** Lays out the main screen and every pop-out; the cursor and the stream list follow. */
  layout(): void {
    const main = this.layoutMain();
    const popped = this.layoutPopouts();
    if (main || popped) {
      this.applyCursor();
      this.updateView();
    }
  }

  refreshLayout(): void {
    this.layout();
  }

  /** The decoded size of a stream, else its display's, else a blank. */
  frameSize(stream: number): Area {
    const f = this.frames[stream];
    if (f && f.w > 0 && f.h > 0) return f;
    const d = this.displays[this.shown[stream] ?? -1];
    if (d && d.width > 0 && d.height > 0) return { w: d.width, h: d.height };
    return { ...BLANK };
  }

  /** Tells the worker a stream's area and level, only when they change. */
  sendLayout(stream: number, area: Area | null, level: Enhance): void {
    const a = level === "off" ? null : area;
    const key = `${a ? `${a.w}x${a.h}` : "-"} ${level}`;
    if (this.sentLayouts[stream] === key) return;
    this.sentLayouts[stream] = key;
    this.env.view().setLayout(stream, a, level);
  }

  private layoutMain(): boolean {
    const host = this.hostEl;
    if (!host) return false;
    const dpr = this.dpr();
    if (host.clientWidth > 0 && host.clientHeight > 0) {
      this.viewport = { w: Math.floor(host.clientWidth * dpr), h: Math.floor(host.clientHeight * dpr) };
    }
    const native = this.nativeScale;
    const area = native ? null : this.viewport;
    const scale = native ? this.zoom : 1;
    const level = this.enhanceLevel;
    const main = this.mainStreams;
    const placed: Placed[] = [];
    let size: Area;
    let snap: boolean;
    if (main.length <= 1) {
      const s = main[0] ?? 0;
      const { w, h } = this.frameSize(s);
      let exact: boolean;
      if (native || !area) {
        size = { w: Math.round(w * scale), h: Math.round(h * scale) };
        exact = scale === 1;
      } else {
        const f = fitSize(w, h, area.w, area.h);
        size = { w: f.w, h: f.h };
        exact = f.exact;
      }
      if (main.length === 1) {
        placed.push({ stream: s, tile: { x: 0, y: 0, w: size.w, h: size.h }, w: size.w, h: size.h });
        this.sendLayout(s, area, level);
      }
      snap = !native && (exact || enhanceTarget(w, h, area, level).enhance);
    } else {
      const rects = arrangeDisplays(main.map((s) => this.displays[this.shown[s]!]!));
      const arranged = scaleArrangement(rects, area, scale);
      size = { w: arranged.w, h: arranged.h };
      main.forEach((s, k) => {
        const tile = arranged.tiles[k]!;
        const { w, h } = this.frameSize(s);
        const f = fitSize(w, h, tile.w, tile.h);
        placed.push({ stream: s, tile, w: f.w, h: f.h });
        this.sendLayout(s, native ? null : { w: tile.w, h: tile.h }, level);
      });
      snap = !native;
    }
    this.screen.style.width = `${size.w / dpr}px`;
    this.screen.style.height = `${size.h / dpr}px`;
    this.placed.clear();
    const byStream = new Map(placed.map((p) => [p.stream, p]));
    this.canvases.forEach((c, s) => {
      if (this.canvasHome[s]) return;
      const p = byStream.get(s);
      if (!p) {
        c.style.display = "none";
        return;
      }
      const rect = {
        x: (p.tile.x + Math.floor((p.tile.w - p.w) / 2)) / dpr,
        y: (p.tile.y + Math.floor((p.tile.h - p.h) / 2)) / dpr,
        w: p.w / dpr,
        h: p.h / dpr,
      };
      Object.assign(c.style, {
        display: "",
        left: `${rect.x}px`,
        top: `${rect.y}px`,
        width: `${rect.w}px`,
        height: `${rect.h}px`,
      });
      this.placed.set(s, rect);
    });
    this.snap(this.screen, snap, dpr);
    return true;
  }

  /** Shifts an element so that its picture starts on a whole device pixel. */
  private snap(el: HTMLElement, on: boolean, dpr: number): void {
    el.style.transform = "";
    if (!on) return;
    const r = el.getBoundingClientRect();
    const dx = (Math.round(r.left * dpr) - r.left * dpr) / dpr;
    const dy = (Math.round(r.top * dpr) - r.top * dpr) / dpr;
    if (dx !== 0 || dy !== 0) el.style.transform = `translate(${dx}px, ${dy}px)`;
  }

  private layoutPopouts(): boolean {
    let any = false;
    for (const p of this.popouts.values()) {
      const s = this.canvasHome.indexOf(p);
      const canvas = this.canvases[s];
      const { viewport, screen, dpr } = p.popout;
      if (!viewport || !screen || s < 0 || !canvas) continue;
      const frame = this.frames[s];
      const { w, h } = frame && frame.w > 0 ? frame : this.frameSize(s);
      const f = fitSize(w, h, viewport.w, viewport.h);
      const level = this.env.preferences().enhance;
      this.sendLayout(s, viewport, level);
      for (const el of [screen, canvas]) {
        el.style.width = `${f.w / dpr}px`;
        el.style.height = `${f.h / dpr}px`;
      }
      this.snap(screen, f.exact || enhanceTarget(w, h, viewport, level).enhance, dpr);
      any = true;
    }
    return any;
  }

  /** Actual size (with zoom) or fitted; the point under the host's centre stays there. */
  setScaleMode(mode: ScaleMode, zoom = 1): void {
    const z = mode === "native" ? Math.min(4, Math.max(1, zoom)) : 1;
    if (mode === this.scaleMode && z === this.zoom) return;
    const host = this.hostEl;
    let fx = 0.5;
    let fy = 0.5;
    if (host) {
      const h = host.getBoundingClientRect();
      const s = this.screen.getBoundingClientRect();
      fx = Math.min(1, Math.max(0, (h.left + h.width / 2 - s.left) / Math.max(1, s.width)));
      fy = Math.min(1, Math.max(0, (h.top + h.height / 2 - s.top) / Math.max(1, s.height)));
    }
    this.scaleMode = mode;
    this.zoom = z;
    host?.classList.toggle("native", this.nativeScale);
    this.layout();
    if (host) {
      if (mode === "fit") {
        host.scrollLeft = 0;
        host.scrollTop = 0;
      } else {
        const h = host.getBoundingClientRect();
        const s = this.screen.getBoundingClientRect();
        host.scrollLeft += s.left + fx * s.width - (h.left + h.width / 2);
        host.scrollTop += s.top + fy * s.height - (h.top + h.height / 2);
      }
    }
    this.env.notify();
  }

  // ---- choosing displays ----

  selectDisplay(index: number): void {
    const d = this.displays[index];
    if (!d) return;
    const main = this.wantedDisplays()[0];
    if (!this.allDisplays && index === main && index === this.currentDisplay) return;
    this.env.input().releaseAll();
    this.allDisplays = false;
    this.wantName = d.name;
    this.updateView(true);
    this.env.notify();
  }

  setAllDisplays(on: boolean): void {
    if (on === this.allDisplays) return;
    this.env.input().releaseAll();
    this.allDisplays = on;
    this.updateView(true);
    this.env.notify();
  }

  // ---- pointer ----

  /** The main canvas nearest to a point in window coordinates, and the point relative to it. */
  locate(x: number, y: number): Located {
    const origin = this.screen.getBoundingClientRect();
    const canvases = [...this.placed].map(([stream, r]) => ({
      stream,
      rect: { x: origin.left + r.x, y: origin.top + r.y, w: r.w, h: r.h },
    }));
    return locate(x, y, canvases, this.mainStreams[0] ?? 0);
  }

  /** A pointer in a pop-out's window on the canvas of the stream shown there. */
  locatePopout(p: Popout, x: number, y: number): Located {
    const s = Math.max(0, this.canvasHome.indexOf(p));
    const c = this.canvases[s];
    if (!c || this.canvasHome[s] !== p) return { x: 0, y: 0, stream: s };
    const r = c.getBoundingClientRect();
    const clamp = (v: number) => Math.min(1, Math.max(0, v));
    return { x: clamp((x - r.left) / Math.max(1, r.width)), y: clamp((y - r.top) / Math.max(1, r.height)), stream: s };
  }

  // ---- the worker's reports ----

  onSize(stream: number, w: number, h: number): void {
    this.frames[stream] = { w, h };
    this.layout();
  }

  onCursor(packet: Uint8Array): void {
    this.cursor.take(packet);
    const hidden = !this.cursor.visible;
    this.env.input().setRemoteCursorHidden(hidden);
    for (const p of this.popouts.values()) p.input.setRemoteCursorHidden(hidden);
    this.applyCursor();
  }

  refreshCursor(): void {
    this.applyCursor();
  }

  /** The cursor an input's picture shows, at the scale its stream is shown. */
  private cursorFor(input: InputCapture, stream: number, shownWidth: number | undefined): string {
    const choice = chooseCursor(
      { mode: input.mode === "game" ? "game" : "other", relative: input.relative, localCursorPref: this.env.preferences().localCursor },
      this.cursor,
    );
    if (choice !== "image") return choice;
    const source = this.displays[this.shown[stream] ?? -1]?.width || this.frameSize(stream).w;
    const scale = shownWidth && source > 0 ? shownWidth / source : 1;
    return this.variants.css(this.cursor.raw!, scale);
  }

  private applyCursor(): void {
    // Cursor images are drawn in CSS pixels, as the canvases are measured.
    const first = this.mainStreams[0] ?? 0;
    this.writeCursor(this.screen, this.cursorFor(this.env.input(), first, this.placed.get(first)?.w));
    for (const p of this.popouts.values()) {
      const s = this.canvasHome.indexOf(p);
      const w = parseFloat(this.canvases[s]?.style.width ?? "");
      if (p.popout.screen) this.writeCursor(p.popout.screen, this.cursorFor(p.input, s, Number.isFinite(w) ? w : undefined));
    }
  }

  private writeCursor(el: HTMLElement, css: string): void {
    if (this.cursorCss.get(el) === css) return;
    this.cursorCss.set(el, css);
    el.style.cursor = css;
  }

  /** Cursor slots live for one connection attempt. */
  newAttempt(): void {
    this.cursor.clearSlots();
    this.forgetSentView();
  }

  dispose(): void {
    this.cancelViewTimer();
    for (const p of [...this.popouts.values()]) this.detachPopout(p);
    this.detach();
  }
}

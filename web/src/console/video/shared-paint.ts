// Every stream's pictures drawn on one painter thread, for engines that must
// not draw decoded pictures on two threads at once.
//
// Where `copyTo` can't convert a picture to RGB, the painters draw it with
// drawImage. WebKitGTK converts a decoded picture for drawImage through one
// converter that all threads share: two painters drawing at once (two
// displays, or a display in a window of its own) corrupt it, and the page
// process dies within a minute, copying a picture of one size out of a
// buffer of another. So there one painter worker serves every canvas, each
// over a port of its own that speaks what a painter worker speaks.
import type { ToPainter, ToPainters } from "../worker/messages";
import { PaintWorker } from "../worker/paint-main";
import { RemotePaint, localPaint, paintOn, type PaintLink } from "./paint-link";

export const SHARED_PAINTER_NAME = "quillet-painters";

/** What the test needs of the engine's decoded pictures. */
interface FrameClass {
  new (data: Uint8Array, init: { format: "I420"; codedWidth: number; codedHeight: number; timestamp: number }): {
    allocationSize(options: { format: "RGBX" }): number;
    close(): void;
  };
}

/** Whether `copyTo` gives RGB pixels: a 4 × 4 picture takes 64 bytes as RGBX, 24 as its own planes. */
export function convertsToPixels(frames: FrameClass | undefined = (globalThis as { VideoFrame?: FrameClass }).VideoFrame): boolean {
  if (!frames) return true;
  try {
    const f = new frames(new Uint8Array(24), { format: "I420", codedWidth: 4, codedHeight: 4, timestamp: 0 });
    try {
      return f.allocationSize({ format: "RGBX" }) === 64;
    } finally {
      f.close();
    }
  } catch {
    // An engine that refuses the format outright has no RGB copy either.
    return false;
  }
}

/** What the console worker uses of the shared painter worker. */
export interface PaintersPort {
  postMessage(message: ToPainters, transfer: Transferable[]): void;
}

/** The console worker's side: one painter worker, a port per canvas. */
export class SharedPaint {
  private painters: PaintersPort | null | undefined;

  constructor(private readonly start: () => PaintersPort = startPainters) {}

  paintOn(canvas: OffscreenCanvas): PaintLink {
    if (this.painters === undefined) {
      try {
        this.painters = this.start();
      } catch (e) {
        console.warn("can't start the painter, drawing in the console worker", e);
        this.painters = null;
      }
    }
    if (this.painters) {
      const { port1, port2 } = new MessageChannel();
      try {
        this.painters.postMessage({ t: "lane", port: port2 }, [port2]);
        port1.postMessage({ t: "canvas", canvas } satisfies ToPainter, [canvas]);
        return new RemotePaint(port1);
      } catch (e) {
        port1.close();
        console.warn("can't hand a canvas to the painter, drawing in the console worker", e);
      }
    }
    // Still one thread: the console worker's.
    return localPaint(canvas);
  }
}

function startPainters(): PaintersPort {
  return new Worker(self.location.href, { type: "module", name: SHARED_PAINTER_NAME });
}

/** The shared painter worker's side: a painter for each port it is given. */
export function servePainters(m: ToPainters): void {
  const { port } = m;
  const painter = new PaintWorker({ post: (message) => port.postMessage(message), close: () => port.close() });
  port.onmessage = (ev: MessageEvent<ToPainter>) => painter.handle(ev.data);
}

/** The console worker's painting: a worker per canvas, or one for all where drawing must stay on one thread. */
export function painting(frames?: FrameClass): (canvas: OffscreenCanvas) => PaintLink {
  if (convertsToPixels(frames)) return paintOn;
  const shared = new SharedPaint();
  return (canvas) => shared.paintOn(canvas);
}

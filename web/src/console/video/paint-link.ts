// How a stream's decoded pictures reach its canvas. Drawing a picture in
// software takes 8 to 20 ms, which the console worker must not spend: its
// thread carries the console socket, and every reply, event and input
// would wait behind the drawing. So each canvas gets a painter worker of its
// own (this same script, started under PAINTER_NAME), and the pictures are
// handed over, not copied. A painter has at most one picture on its way;
// while it draws, only the newest picture waits and older ones are closed
// unseen, so a slow painter shows fewer pictures instead of later ones.
import type { Area, Enhance, FromPainter, ToPainter } from "../worker/messages";
import type { Picture } from "./decoder";
import { Painter } from "./painter";

export const PAINTER_NAME = "quillet-painter";

/** Where a stream's pictures go to be drawn. */
export interface PaintLink {
  /** Takes the picture: it is drawn, or closed unseen when a newer one came first. */
  show(picture: Picture): void;
  setLayout(area: Area | null, level: Enhance): void;
  /** Releases every picture held and ends the painter. */
  dispose(): void;
}

/** Drawing on the console worker's own thread. */
export class LocalPaint implements PaintLink {
  constructor(private readonly painter: Painter) {}
  show(picture: Picture): void {
    this.painter.show(picture)?.catch((e: unknown) => console.warn("can't draw a picture", e));
  }
  setLayout(area: Area | null, level: Enhance): void {
    this.painter.setLayout(area, level);
  }
  dispose(): void {
    this.painter.dispose();
  }
}

/** What a RemotePaint uses of its painter worker. */
export interface PainterPort {
  postMessage(message: ToPainter, transfer?: Transferable[]): void;
  onmessage: ((ev: MessageEvent<FromPainter>) => void) | null;
}

let handOverWarned = false;

/** Drawing in a painter worker. */
export class RemotePaint implements PaintLink {
  private busy = false;
  private waiting: Picture | null = null;
  private disposed = false;

  constructor(private readonly port: PainterPort) {
    port.onmessage = () => this.drawn();
  }

  show(picture: Picture): void {
    if (this.disposed) {
      picture.close();
      return;
    }
    if (this.busy) {
      this.waiting?.close();
      this.waiting = picture;
      return;
    }
    this.send(picture);
  }

  setLayout(area: Area | null, level: Enhance): void {
    if (!this.disposed) this.port.postMessage({ t: "layout", area, enhance: level });
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.waiting?.close();
    this.waiting = null;
    // The painter releases its last picture and ends itself.
    this.port.postMessage({ t: "dispose" });
  }

  private drawn(): void {
    this.busy = false;
    const next = this.waiting;
    this.waiting = null;
    if (next && !this.disposed) this.send(next);
  }

  private send(picture: Picture): void {
    try {
      this.port.postMessage({ t: "picture", picture: picture as unknown as VideoFrame }, [
        picture as unknown as Transferable,
      ]);
      this.busy = true;
    } catch (e) {
      picture.close();
      if (!handOverWarned) console.warn("can't hand a picture to its painter", e);
      handOverWarned = true;
    }
  }
}

/** The stream's painter on `canvas`: a worker of its own where one can be started. */
export function paintOn(canvas: OffscreenCanvas): PaintLink {
  if (typeof Worker === "function" && typeof VideoFrame === "function") {
    let worker: Worker | null = null;
    try {
      worker = new Worker(self.location.href, { type: "module", name: PAINTER_NAME });
      worker.postMessage({ t: "canvas", canvas } satisfies ToPainter, [canvas]);
      return new RemotePaint(worker);
    } catch (e) {
      // A canvas that failed to go over is still ours.
      worker?.terminate();
      console.warn("can't start a painter, drawing in the console worker", e);
    }
  }
  return localPaint(canvas);
}

/** Drawing on this thread, on the canvas's own 2D context. */
export function localPaint(canvas: OffscreenCanvas): PaintLink {
  return new LocalPaint(new Painter(canvas, canvas.getContext?.("2d", { alpha: false, desynchronized: true }) ?? null));
}

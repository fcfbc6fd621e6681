// The painter worker of one canvas: draws the pictures the console worker
// hands it and answers each one, drawn or not, so that the next may come.
import { Painter } from "../video/painter";
import type { FromPainter, ToPainter } from "./messages";

export interface PainterEnv {
  post(message: FromPainter): void;
  /** Ends the worker. */
  close(): void;
}

export class PaintWorker {
  private painter: Painter | null = null;

  constructor(private readonly env: PainterEnv) {}

  handle(m: ToPainter): void {
    switch (m.t) {
      case "canvas":
        this.painter = new Painter(m.canvas, m.canvas.getContext("2d", { alpha: false, desynchronized: true }));
        return;
      case "picture": {
        // Every picture is answered, drawn or not, once it is done with.
        const drawn = () => this.env.post({ t: "drawn" });
        const failed = (e: unknown) => console.warn("can't draw a picture", e);
        let pending: Promise<void> | undefined;
        try {
          if (this.painter) pending = this.painter.show(m.picture);
          else m.picture.close();
        } catch (e) {
          failed(e);
        }
        if (pending) pending.catch(failed).finally(drawn);
        else drawn();
        return;
      }
      case "layout":
        this.painter?.setLayout(m.area, m.enhance);
        return;
      case "dispose":
        this.painter?.dispose();
        this.painter = null;
        this.env.close();
        return;
    }
  }
}

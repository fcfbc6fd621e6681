// Draws a stream's decoded pictures on its canvas, at the size the layout
// and the enhancement level ask for, and keeps the last one so that a
// layout change can draw it again. It runs in the stream's painter worker,
// or in the console worker where no painter can be started.
import { enhanceTarget } from "../../lib/fit";
import type { Area, Enhance } from "../worker/messages";
import type { Picture } from "./decoder";
import { enhance } from "./enhancer";

/** What the painter uses of its canvas and of the canvas's 2D context. */
export interface PaintCanvas {
  width: number;
  height: number;
}
export interface PaintContext {
  imageSmoothingEnabled: boolean;
  imageSmoothingQuality: ImageSmoothingQuality;
  drawImage(image: CanvasImageSource, dx: number, dy: number, dw?: number, dh?: number): void;
}

export class Painter {
  private last: Picture | null = null;
  private area: Area | null = null;
  private level: Enhance = "off";
  private enhanceBroken = false;

  constructor(
    private readonly canvas: PaintCanvas,
    private readonly ctx: PaintContext | null,
  ) {}

  /** Draws the picture and keeps it, releasing the one before. */
  show(picture: Picture): void {
    if (picture === this.last) return;
    this.last?.close();
    this.last = picture;
    this.render(picture);
  }

  setLayout(area: Area | null, level: Enhance): void {
    this.area = area;
    this.level = level;
    if (this.last) this.render(this.last);
  }

  dispose(): void {
    this.last?.close();
    this.last = null;
  }

  private render(picture: Picture): void {
    const { canvas, ctx } = this;
    const target = enhanceTarget(picture.displayWidth, picture.displayHeight, this.area, this.level);
    const enhanced =
      target.enhance && !this.enhanceBroken
        ? enhance(picture as unknown as CanvasImageSource, target.w, target.h, this.level)
        : null;
    if (canvas.width !== target.w) canvas.width = target.w;
    if (canvas.height !== target.h) canvas.height = target.h;
    if (!ctx) return;
    if (enhanced) {
      try {
        ctx.drawImage(enhanced, 0, 0);
        return;
      } catch {
        console.warn("can't draw the enhanced picture, using the browser's scaling");
        this.enhanceBroken = true;
      }
    }
    const image = picture as unknown as CanvasImageSource;
    if (target.w === picture.displayWidth && target.h === picture.displayHeight) {
      ctx.drawImage(image, 0, 0);
    } else {
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = "high";
      ctx.drawImage(image, 0, 0, target.w, target.h);
    }
  }
}

// Draws a stream's decoded pictures on its canvas, at the size the layout
// and the enhancement level ask for, and keeps the last one so that a
// layout change can draw it again. It runs in the stream's painter worker,
// or in the console worker where no painter can be started.
//
// A picture shown at its own size is converted to RGB by the picture itself
// (`copyTo`) and put on the canvas as pixels: without a GPU, drawImage of a
// decoded picture costs 8 to 11 ms at 960 x 540 whatever its format, the
// conversion and put well under 1 ms, with the same pixels. Scaled pictures
// and browsers without the conversion take drawImage.
import { enhanceTarget } from "../../lib/fit";
import type { Area, Enhance } from "../worker/messages";
import type { Picture } from "./decoder";
import { enhance } from "./enhancer";
import type { EnhanceSource } from "./picture-enhancer";

/** What the painter uses of its canvas and of the canvas's 2D context. */
export interface PaintCanvas {
  width: number;
  height: number;
}
export interface PaintContext {
  imageSmoothingEnabled: boolean;
  imageSmoothingQuality: ImageSmoothingQuality;
  drawImage(image: CanvasImageSource, dx: number, dy: number, dw?: number, dh?: number): void;
  putImageData?(data: ImageData, dx: number, dy: number): void;
}

/** What the pixel path uses of a decoded picture, where it has it. */
interface CopyablePicture extends Picture {
  readonly visibleRect: { width: number; height: number } | null;
  allocationSize(options: { format: "RGBX" }): number;
  copyTo(destination: Uint8ClampedArray, options: { format: "RGBX" }): Promise<{ offset: number; stride: number }[]>;
}

function copyable(picture: Picture): picture is CopyablePicture {
  const p = picture as Partial<CopyablePicture>;
  return typeof p.copyTo === "function" && typeof p.allocationSize === "function" && p.visibleRect != null;
}

// A browser that ignores the format copies the decoder's planes instead:
// its size and layout say so.
function isPixels(layout: unknown, width: number): boolean {
  if (!Array.isArray(layout) || layout.length !== 1) return false;
  const plane = layout[0] as { offset?: unknown; stride?: unknown };
  return plane.offset === 0 && plane.stride === width * 4;
}

export class Painter {
  private last: Picture | null = null;
  private area: Area | null = null;
  private level: Enhance = "off";
  private enhanceBroken = false;
  private copyBroken = false;
  // Each draw's number: a conversion that a newer draw overtook is dropped.
  private draws = 0;
  // A pixel buffer free for the next conversion (one in use is taken out).
  private spare: Uint8ClampedArray<ArrayBuffer> | null = null;

  constructor(
    private readonly canvas: PaintCanvas,
    private readonly ctx: PaintContext | null,
  ) {}

  /**
   * Draws the picture and keeps it, releasing the one before. The promise,
   * where there is one, settles once the picture is on the canvas.
   */
  show(picture: Picture): Promise<void> | undefined {
    if (picture === this.last) return undefined;
    this.last?.close();
    this.last = picture;
    return this.render(picture);
  }

  setLayout(area: Area | null, level: Enhance): void {
    this.area = area;
    this.level = level;
    if (this.last) void this.render(this.last);
  }

  dispose(): void {
    this.draws++;
    this.last?.close();
    this.last = null;
  }

  private render(picture: Picture): Promise<void> | undefined {
    const draw = ++this.draws;
    const { canvas, ctx } = this;
    const target = enhanceTarget(picture.displayWidth, picture.displayHeight, this.area, this.level);
    const enhanced =
      target.enhance && !this.enhanceBroken
        ? enhance(picture as unknown as EnhanceSource, target.w, target.h, this.level)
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
      if (!this.copyBroken && ctx.putImageData && copyable(picture)) {
        const { width, height } = picture.visibleRect!;
        if (width === target.w && height === target.h) return this.putPixels(picture, ctx, draw);
      }
      ctx.drawImage(image, 0, 0);
    } else {
      ctx.imageSmoothingEnabled = true;
      ctx.imageSmoothingQuality = "high";
      ctx.drawImage(image, 0, 0, target.w, target.h);
    }
  }

  private async putPixels(picture: CopyablePicture, ctx: PaintContext, draw: number): Promise<void> {
    const { width, height } = picture.visibleRect!;
    const size = width * height * 4;
    const drawInstead = (why: unknown) => {
      console.warn("can't convert pictures to pixels, drawing them instead", why);
      this.copyBroken = true;
      ctx.drawImage(picture as unknown as CanvasImageSource, 0, 0);
    };
    if (picture.allocationSize({ format: "RGBX" }) !== size) return drawInstead("no RGB conversion");
    const pixels = this.spare?.length === size ? this.spare : new Uint8ClampedArray(size);
    this.spare = null;
    let layout: unknown;
    try {
      layout = await picture.copyTo(pixels, { format: "RGBX" });
    } catch (e) {
      // A picture released meanwhile fails its copy; that says nothing of the browser.
      if (draw === this.draws) drawInstead(e);
      return;
    }
    this.spare = pixels;
    if (draw !== this.draws) return;
    if (!isPixels(layout, width)) return drawInstead("planes instead of pixels");
    ctx.putImageData!(new ImageData(pixels, width, height), 0, 0);
  }
}

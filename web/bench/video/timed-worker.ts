// The console worker built for the video benchmark: the product's modules as
// they are, with timing around them from outside (the socket's messages, the
// decoder's calls and outputs, and, in the painter workers it starts as
// itself, the canvas's draws), and the same chunks decoded by a bare
// VideoDecoder and drawn by a bare painter for comparison. The page's test handle reads `bench` through
// each worker's own evaluation. Times are absolute ms, the same in every worker.
import { realClock } from "../../src/console/worker/clock";
import type { ToPainter, ToWorker } from "../../src/console/worker/messages";
import { PaintWorker } from "../../src/console/worker/paint-main";
import { ConsoleWorker } from "../../src/console/worker/worker-main";
import { h264CodecString } from "../../src/console/video/annexb";
import { PAINTER_NAME } from "../../src/console/video/paint-link";
import { Painter } from "../../src/console/video/painter";

const now = () => performance.timeOrigin + performance.now();

interface Received {
  seq: number;
  key: boolean;
  at: number;
  data: Uint8Array;
}

const bench = {
  received: new Map<number, Received>(),
  decodeCalls: new Map<number, number>(),
  decoded: 0,
  drawn: new Map<number, number>(),
  reset() {
    bench.received.clear();
    bench.decodeCalls.clear();
    bench.decoded = 0;
    bench.drawn.clear();
  },
  /** Per frame: arrival and decode call, by seq. */
  product() {
    return [...bench.received.values()].map((r) => ({ seq: r.seq, at: r.at, called: bench.decodeCalls.get(r.seq) }));
  },
  /** The same chunks through a bare decoder at `fps` (0: all at once), each picture drawn on a canvas of its own. */
  async bare(fps: number) {
    const canvas = new OffscreenCanvas(1920, 1080);
    const painter = new Painter(canvas, canvas.getContext("2d", { alpha: false, desynchronized: true }));
    const chunks = [...bench.received.values()].sort((a, b) => a.seq - b.seq);
    const first = chunks[0]!;
    const sent = new Map<number, number>();
    const decode: number[] = [], draw: number[] = [];
    let done = 0;
    const finished = new Promise<void>((resolve) => {
      const decoder = new VideoDecoder({
        output: async (frame) => {
          const t = now();
          decode.push(t - sent.get(frame.timestamp)!);
          await painter.show(frame);
          draw.push(now() - t);
          if (++done === chunks.length) {
            painter.dispose();
            resolve();
          }
        },
        error: (e) => console.error("bare decoder:", e),
      });
      decoder.configure({ codec: h264CodecString(first.data), optimizeForLatency: true, hardwareAcceleration: "no-preference" });
      void (async () => {
        const start = performance.now();
        for (const [i, c] of chunks.entries()) {
          if (fps > 0) await new Promise((r) => setTimeout(r, Math.max(0, start + (i * 1000) / fps - performance.now())));
          sent.set(c.seq * 1000, now());
          original.decode.call(decoder, new EncodedVideoChunk({ type: c.key ? "key" : "delta", timestamp: c.seq * 1000, data: c.data }));
        }
      })();
    });
    await finished;
    return { decode, draw };
  },
};
(self as unknown as { bench: typeof bench }).bench = bench;

// Timing around the product's calls, from outside.
const original = {
  decode: VideoDecoder.prototype.decode,
  drawImage: OffscreenCanvasRenderingContext2D.prototype.drawImage as (this: OffscreenCanvasRenderingContext2D, ...a: unknown[]) => void,
};
VideoDecoder.prototype.decode = function (chunk: EncodedVideoChunk) {
  bench.decodeCalls.set(chunk.timestamp / 1000, now());
  return original.decode.call(this, chunk);
};
const BaseDecoder = VideoDecoder;
(self as unknown as { VideoDecoder: unknown }).VideoDecoder = class extends BaseDecoder {
  constructor(init: VideoDecoderInit) {
    super({ ...init, output: (frame) => (bench.decoded++, init.output(frame)) });
  }
};
OffscreenCanvasRenderingContext2D.prototype.drawImage = function (this: OffscreenCanvasRenderingContext2D, ...args: unknown[]) {
  original.drawImage.apply(this, args);
  const image = args[0] as { timestamp?: number };
  if (typeof image.timestamp === "number") bench.drawn.set(image.timestamp / 1000, now());
} as typeof OffscreenCanvasRenderingContext2D.prototype.drawImage;
// Pictures put as pixels: known by the buffer they were converted into.
const copiedFrom = new WeakMap<ArrayBufferLike, number>();
const copyTo = VideoFrame.prototype.copyTo;
VideoFrame.prototype.copyTo = function (this: VideoFrame, destination: AllowSharedBufferSource, options?: VideoFrameCopyToOptions) {
  const buffer = ArrayBuffer.isView(destination) ? destination.buffer : destination;
  copiedFrom.set(buffer, this.timestamp);
  return copyTo.call(this, destination, options);
};
const putImageData = OffscreenCanvasRenderingContext2D.prototype.putImageData as (this: OffscreenCanvasRenderingContext2D, ...a: unknown[]) => void;
OffscreenCanvasRenderingContext2D.prototype.putImageData = function (this: OffscreenCanvasRenderingContext2D, ...args: unknown[]) {
  putImageData.apply(this, args);
  const timestamp = copiedFrom.get((args[0] as ImageData).data.buffer);
  if (timestamp !== undefined) bench.drawn.set(timestamp / 1000, now());
} as typeof OffscreenCanvasRenderingContext2D.prototype.putImageData;

function stamp(ev: MessageEvent): void {
  if (!(ev.data instanceof ArrayBuffer) || ev.data.byteLength < 28) return;
  const v = new DataView(ev.data);
  if (v.getUint8(4) !== 1) return;
  const at = now();
  const headerLength = v.getUint8(7);
  const seq = v.getUint32(8, true);
  bench.received.set(seq, { seq, key: (v.getUint8(5) & 1) === 1, at, data: new Uint8Array(ev.data.slice(4 + headerLength)) });
}

const scope = self as unknown as {
  name: string;
  postMessage(message: unknown, transfer: Transferable[]): void;
  onmessage: ((ev: MessageEvent) => void) | null;
  close(): void;
};
if (scope.name === PAINTER_NAME) {
  const painter = new PaintWorker({ post: (message) => scope.postMessage(message, []), close: () => scope.close() });
  scope.onmessage = (ev: MessageEvent<ToPainter>) => painter.handle(ev.data);
} else {
  startConsoleWorker();
}

function startConsoleWorker(): void {
  const worker = new ConsoleWorker({
    clock: realClock,
    timeOrigin: performance.timeOrigin,
    post: (message, transfer) => scope.postMessage(message, transfer ?? []),
    openSocket: (url) => {
      const s = new WebSocket(url);
      // Registered before the worker's own handler, so it runs first.
      s.addEventListener("message", stamp);
      return s;
    },
  });
  scope.onmessage = (ev: MessageEvent<ToWorker>) => worker.handle(ev.data);
}

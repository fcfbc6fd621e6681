// The console worker built for the video benchmark: the product's modules as
// they are, with timing around them from outside (the socket's messages, the
// decoder's calls and the canvas's draws), and the same chunks decoded and
// drawn by a bare VideoDecoder for comparison. The page's test handle reads
// `bench` through the worker's own evaluation.
import { realClock } from "../../src/console/worker/clock";
import type { ToWorker } from "../../src/console/worker/messages";
import { ConsoleWorker } from "../../src/console/worker/worker-main";
import { h264CodecString } from "../../src/console/video/annexb";

interface Received {
  seq: number;
  key: boolean;
  at: number;
  data: Uint8Array;
}

const bench = {
  received: new Map<number, Received>(),
  decodeCalls: new Map<number, number>(),
  drawn: new Map<number, number>(),
  contexts: [] as OffscreenCanvasRenderingContext2D[],
  reset() {
    bench.received.clear();
    bench.decodeCalls.clear();
    bench.drawn.clear();
  },
  /** Per frame: message to drawn, decode call less arrival (the queue's wait). */
  product() {
    const total: number[] = [], waits: number[] = [];
    for (const [seq, r] of bench.received) {
      const drawn = bench.drawn.get(seq);
      const called = bench.decodeCalls.get(seq);
      if (drawn !== undefined) total.push(drawn - r.at);
      if (called !== undefined) waits.push(called - r.at);
    }
    return { received: bench.received.size, drawn: total.length, total, waits };
  },
  /** The same chunks through a bare decoder at `fps` (0: all at once), each picture drawn on the view's canvas. */
  async bare(fps: number) {
    const ctx = bench.contexts.at(-1)!;
    const chunks = [...bench.received.values()].sort((a, b) => a.seq - b.seq);
    const first = chunks[0]!;
    const sent = new Map<number, number>();
    const decode: number[] = [], draw: number[] = [];
    let done = 0;
    const finished = new Promise<void>((resolve) => {
      const decoder = new VideoDecoder({
        output: (frame) => {
          const t = performance.now();
          decode.push(t - sent.get(frame.timestamp)!);
          original.drawImage.call(ctx, frame, 0, 0);
          draw.push(performance.now() - t);
          frame.close();
          if (++done === chunks.length) resolve();
        },
        error: (e) => console.error("bare decoder:", e),
      });
      decoder.configure({ codec: h264CodecString(first.data), optimizeForLatency: true, hardwareAcceleration: "no-preference" });
      void (async () => {
        const start = performance.now();
        for (const [i, c] of chunks.entries()) {
          if (fps > 0) await new Promise((r) => setTimeout(r, Math.max(0, start + (i * 1000) / fps - performance.now())));
          sent.set(c.seq * 1000, performance.now());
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
  getContext: OffscreenCanvas.prototype.getContext,
};
VideoDecoder.prototype.decode = function (chunk: EncodedVideoChunk) {
  bench.decodeCalls.set(chunk.timestamp / 1000, performance.now());
  return original.decode.call(this, chunk);
};
OffscreenCanvasRenderingContext2D.prototype.drawImage = function (this: OffscreenCanvasRenderingContext2D, ...args: unknown[]) {
  original.drawImage.apply(this, args);
  const image = args[0] as { timestamp?: number };
  if (typeof image.timestamp === "number") bench.drawn.set(image.timestamp / 1000, performance.now());
} as typeof OffscreenCanvasRenderingContext2D.prototype.drawImage;
OffscreenCanvas.prototype.getContext = function (this: OffscreenCanvas, ...args: unknown[]) {
  const ctx = (original.getContext as (...a: unknown[]) => unknown).apply(this, args);
  if (ctx instanceof OffscreenCanvasRenderingContext2D) bench.contexts.push(ctx);
  return ctx;
} as typeof OffscreenCanvas.prototype.getContext;

function stamp(ev: MessageEvent): void {
  if (!(ev.data instanceof ArrayBuffer) || ev.data.byteLength < 28) return;
  const v = new DataView(ev.data);
  if (v.getUint8(4) !== 1) return;
  const at = performance.now();
  const headerLength = v.getUint8(7);
  const seq = v.getUint32(8, true);
  bench.received.set(seq, { seq, key: (v.getUint8(5) & 1) === 1, at, data: new Uint8Array(ev.data.slice(4 + headerLength)) });
}

const scope = self as unknown as {
  postMessage(message: unknown, transfer: Transferable[]): void;
  onmessage: ((ev: MessageEvent<ToWorker>) => void) | null;
};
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

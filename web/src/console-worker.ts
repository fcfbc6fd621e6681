// The console worker: it owns the console socket and the decoders. Started
// under the painter's name, the same script is the painter worker of one
// stream's canvas instead; under the shared painter's, that of every canvas.
import { realClock } from "./console/worker/clock";
import type { ToPainter, ToPainters, ToWorker } from "./console/worker/messages";
import { PaintWorker } from "./console/worker/paint-main";
import { ConsoleWorker } from "./console/worker/worker-main";
import { PAINTER_NAME } from "./console/video/paint-link";
import { SHARED_PAINTER_NAME, servePainters } from "./console/video/shared-paint";

// The worker's global scope, as much of it as this uses.
const scope = self as unknown as {
  name: string;
  postMessage(message: unknown, transfer: Transferable[]): void;
  onmessage: ((ev: MessageEvent) => void) | null;
  close(): void;
};
if (scope.name === PAINTER_NAME) {
  const painter = new PaintWorker({ post: (message) => scope.postMessage(message, []), close: () => scope.close() });
  scope.onmessage = (ev: MessageEvent<ToPainter>) => painter.handle(ev.data);
} else if (scope.name === SHARED_PAINTER_NAME) {
  scope.onmessage = (ev: MessageEvent<ToPainters>) => servePainters(ev.data);
} else {
  const worker = new ConsoleWorker({
    clock: realClock,
    timeOrigin: performance.timeOrigin,
    post: (message, transfer) => scope.postMessage(message, transfer ?? []),
    openSocket: (url) => new WebSocket(url),
  });
  scope.onmessage = (ev: MessageEvent<ToWorker>) => worker.handle(ev.data);
}

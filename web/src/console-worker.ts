// The console worker: it owns the console socket and the decoders.
import { realClock } from "./console/worker/clock";
import type { ToWorker } from "./console/worker/messages";
import { ConsoleWorker } from "./console/worker/worker-main";

// The worker's global scope, as much of it as this uses.
const scope = self as unknown as {
  postMessage(message: unknown, transfer: Transferable[]): void;
  onmessage: ((ev: MessageEvent<ToWorker>) => void) | null;
};
const worker = new ConsoleWorker({
  clock: realClock,
  timeOrigin: performance.timeOrigin,
  post: (message, transfer) => scope.postMessage(message, transfer ?? []),
  openSocket: (url) => new WebSocket(url),
});
scope.onmessage = (ev: MessageEvent<ToWorker>) => worker.handle(ev.data);

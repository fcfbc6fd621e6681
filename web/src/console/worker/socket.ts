// The console socket and its two send paths: the immediate one for texts,
// acknowledgements, microphone frames and keyframe requests, and a queue
// for the page's bulky binary frames that waits for the socket to drain.
import type { Clock } from "./clock";

/** What the worker uses of a WebSocket. */
export interface SocketLike {
  binaryType: string;
  readonly readyState: number;
  readonly bufferedAmount: number;
  send(data: string | ArrayBuffer): void;
  close(code?: number, reason?: string): void;
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
}

export const OPEN = 1;
/** Above this much buffered, the immediate path ends the connection. */
export const IMMEDIATE_LIMIT = 2 * 1024 * 1024;
/** Above this much buffered, queued binary frames wait. */
export const QUEUE_LIMIT = 512 * 1024;
export const QUEUE_RETRY_MS = 20;

/**
 * Ends the connection with 1013 ("try again later") and the reason. Browsers
 * let a page send only 1000 and 3000-4999 and throw on the rest, which left
 * the socket open: there it ends as a normal close with the reason (and
 * without one that is too long to send).
 */
function closeSocket(s: SocketLike, reason: string): void {
  const tries: [number, string | undefined][] = [
    [1013, reason],
    [1000, reason],
    [1000, undefined],
  ];
  for (const [code, why] of tries) {
    try {
      s.close(code, why);
      return;
    } catch {
      // the next form
    }
  }
}

export class ConsoleSocket {
  current: SocketLike | null = null;
  private readonly queue: ArrayBuffer[] = [];
  private retry: unknown = null;

  constructor(private readonly clock: Clock) {}

  /** Sends now, or drops; ends the connection when too much is waiting. */
  sendNow(data: string | ArrayBuffer): void {
    const s = this.current;
    if (!s || s.readyState !== OPEN) return;
    if (s.bufferedAmount > IMMEDIATE_LIMIT) {
      closeSocket(s, "outgoing queue overflow");
      return;
    }
    s.send(data);
  }

  /** Queues a binary frame and sends what the socket can take. */
  enqueue(data: ArrayBuffer): void {
    this.queue.push(data);
    this.drain();
  }

  close(reason: string): void {
    if (this.current) closeSocket(this.current, reason);
  }

  private drain(): void {
    if (this.retry !== null) return;
    while (this.queue.length > 0) {
      const s = this.current;
      if (!s || s.readyState !== OPEN) {
        this.queue.length = 0;
        return;
      }
      if (s.bufferedAmount > QUEUE_LIMIT) {
        this.retry = this.clock.setTimeout(() => {
          this.retry = null;
          this.drain();
        }, QUEUE_RETRY_MS);
        return;
      }
      s.send(this.queue.shift()!);
    }
  }
}

import type { Clock } from "./clock";

/** Minimum time between two acknowledgements of one stream. */
export const ACK_INTERVAL_MS = 8;

/**
 * Sends the newest of the values pushed into it: the first of a quiet
 * stream at once, later ones at most one per 8 ms.
 */
export class AckThrottle {
  private latest: number | null = null;
  private last = -Infinity;
  private timer: unknown = null;

  constructor(
    private readonly send: (value: number) => void,
    private readonly clock: Clock,
  ) {}

  push(value: number): void {
    this.latest = value;
    if (this.timer !== null) return;
    const wait = this.last + ACK_INTERVAL_MS - this.clock.now();
    if (wait <= 0) {
      this.flush();
    } else {
      this.timer = this.clock.setTimeout(() => {
        this.timer = null;
        this.flush();
      }, wait);
    }
  }

  dispose(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    this.latest = null;
  }

  private flush(): void {
    if (this.latest === null) return;
    const value = this.latest;
    this.latest = null;
    this.last = this.clock.now();
    this.send(value);
  }
}

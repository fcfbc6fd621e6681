// Fakes for the worker's tests: a manual clock and a WebSocket whose
// buffered amount and state the test sets.
import type { Clock } from "./clock";
import type { SocketLike } from "./socket";

export class ManualClock implements Clock {
  t = 0;
  private timers = new Map<number, { at: number; fn: () => void; every?: number }>();
  private next = 1;
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => {
    const id = this.next++;
    this.timers.set(id, { at: this.t + ms, fn });
    return id;
  };
  clearTimeout = (h: unknown) => {
    this.timers.delete(h as number);
  };
  setInterval = (fn: () => void, ms: number) => {
    const id = this.next++;
    this.timers.set(id, { at: this.t + ms, fn, every: ms });
    return id;
  };
  /** Moves time on, running every timer that falls due, in order. */
  advance(ms: number): void {
    const end = this.t + ms;
    for (;;) {
      let due: [number, { at: number; fn: () => void; every?: number }] | undefined;
      for (const e of this.timers) if (e[1].at <= end && (!due || e[1].at < due[1].at)) due = e;
      if (!due) break;
      const [id, timer] = due;
      this.t = timer.at;
      if (timer.every) timer.at += timer.every;
      else this.timers.delete(id);
      timer.fn();
    }
    this.t = end;
  }
}

export class FakeSocket implements SocketLike {
  binaryType = "blob";
  readyState = 0;
  bufferedAmount = 0;
  sent: (string | ArrayBuffer)[] = [];
  closedWith: [number | undefined, string | undefined] | null = null;
  onopen: SocketLike["onopen"] = null;
  onmessage: SocketLike["onmessage"] = null;
  onclose: SocketLike["onclose"] = null;
  constructor(readonly url: string) {}
  send(data: string | ArrayBuffer) {
    this.sent.push(data);
  }
  close(code?: number, reason?: string) {
    this.closedWith = [code, reason];
  }
  /** The socket opens. */
  open() {
    this.readyState = 1;
    this.onopen?.({} as Event);
  }
  receive(data: string | ArrayBuffer) {
    this.onmessage?.({ data } as MessageEvent);
  }
  /** The socket's close event. */
  drop() {
    this.readyState = 3;
    this.onclose?.({} as CloseEvent);
  }
  /** Binary frames sent, as bytes. */
  binaries(): Uint8Array[] {
    return this.sent.filter((d): d is ArrayBuffer => d instanceof ArrayBuffer).map((b) => new Uint8Array(b));
  }
  texts(): string[] {
    return this.sent.filter((d): d is string => typeof d === "string");
  }
}

/** A media packet: kind, flags, codec, header length, seq, size, stream, capture time, payload. */
export function packet(o: {
  kind?: number;
  flags?: number;
  codec?: number;
  headerLen?: number;
  seq?: number;
  w?: number;
  h?: number;
  stream?: number;
  captureUs?: number;
  payload?: number[];
  ext?: number[];
}): Uint8Array {
  const ext = o.ext ?? [];
  const headerLen = o.headerLen ?? 24 + ext.length;
  const body = o.payload ?? [0xaa, 0xbb];
  const p = new Uint8Array(24 + ext.length + body.length);
  const v = new DataView(p.buffer);
  p[0] = o.kind ?? 1;
  p[1] = o.flags ?? 0;
  p[2] = o.codec ?? 0;
  p[3] = headerLen;
  v.setUint32(4, o.seq ?? 0, true);
  v.setUint16(8, o.w ?? 0, true);
  v.setUint16(10, o.h ?? 0, true);
  p[12] = o.stream ?? 0;
  v.setBigUint64(16, BigInt(o.captureUs ?? 0), true);
  p.set(ext, 24);
  p.set(body, 24 + ext.length);
  return p;
}

/** A MediaFrame: the channel as u32, then the packet. */
export function mediaFrame(ch: number, pkt: Uint8Array): ArrayBuffer {
  const f = new Uint8Array(4 + pkt.length);
  new DataView(f.buffer).setUint32(0, ch, true);
  f.set(pkt, 4);
  return f.buffer;
}

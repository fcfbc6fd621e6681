// The page of the input benchmark: the real console client and worker, one
// view whose two streams draw on two canvases, and the real input capture on
// the element that shows them, connected to the benchmark's fake bridge by
// `connect(url)`. Each key event's handler time is kept, on the absolute
// clock the benchmark compares with the bridge's. Beside the client, a bare
// worker socket to the same bridge gives the browser's own round trip.
import { ConsoleClient } from "../../src/console/client";
import { InputCapture } from "../../src/console/input/input-capture";

declare global {
  interface Window {
    bench: {
      /** `inWorker`: the reference, pictures drawn by the console worker itself. */
      connect(url: string, inWorker: boolean): Promise<number>;
      /**
       * Ping round trips in ms for `ms`, `gapMs` apart: the client's, and
       * the bare worker socket's, taken in turn, each first every other time.
       */
      pings(ms: number, gapMs: number): Promise<{ client: number[]; bare: number[] }>;
      /** Absolute times of the key handlers, in order. */
      handled: number[];
      now(): number;
      sizes: string[];
    };
  }
}

const now = () => performance.timeOrigin + performance.now();
const handled: number[] = [];
const sizes: string[] = [];
let client: ConsoleClient | null = null;

/** The bare worker socket: pings of its own ids, answered by the bridge as the client's are. */
class BareSocket {
  private readonly worker = new Worker(new URL("./bare-worker.ts", import.meta.url), { type: "module" });
  private readonly waiting = new Map<number, () => void>();
  private nextId = 1_000_000;

  constructor(url: string) {
    this.worker.onmessage = (ev: MessageEvent<{ open?: true; text?: string }>) => {
      if (ev.data.open) return this.waiting.get(0)?.();
      const reply = JSON.parse(ev.data.text ?? "null") as { type?: string; id?: number } | null;
      if (reply?.type === "reply" && reply.id !== undefined) this.waiting.get(reply.id)?.();
    };
    this.worker.postMessage({ open: url });
  }

  private answer(id: number): Promise<void> {
    return new Promise((resolve) =>
      this.waiting.set(id, () => {
        this.waiting.delete(id);
        resolve();
      }),
    );
  }

  opened(): Promise<void> {
    return this.answer(0);
  }

  async ping(): Promise<number> {
    const id = this.nextId++;
    const answered = this.answer(id);
    const start = performance.now();
    this.worker.postMessage({ text: JSON.stringify({ id, cmd: "ping" }) });
    await answered;
    return performance.now() - start;
  }
}
let bare: BareSocket | null = null;

async function connect(url: string, inWorker: boolean): Promise<number> {
  // First: the bridge streams media to the socket that connected last, the client's.
  const opening = new BareSocket(url);
  await opening.opened();
  bare = opening;
  const worker = inWorker ? new Worker(new URL("./local-worker.ts", import.meta.url), { type: "module" }) : undefined;
  client = new ConsoleClient(() => Promise.resolve(url), worker ? { worker } : {});
  await client.whenOpen();
  const box = document.createElement("div");
  box.tabIndex = 0;
  box.style.cssText = "display:flex;width:100vw;height:50vh";
  const canvases = [0, 1].map(() => {
    const c = document.createElement("canvas");
    c.style.cssText = "width:50%;height:100%";
    box.append(c);
    return c;
  });
  document.body.append(box);
  const view = client.view(canvases[0]!, {
    cursor() {},
    size: (stream, w, h) => sizes.push(`${stream} ${w}x${h}`),
    undecodable: (codec) => sizes.push(`undecodable ${codec}`),
    recovered() {},
    stats() {},
  });
  view.addCanvas(1, canvases[1]!);
  const reply = await client.connect("123456", {}, view, () => {}, false);
  const c = client;
  // Registered first, so it runs before the capture's own handlers.
  for (const type of ["keydown", "keyup"]) box.addEventListener(type, () => handled.push(now()), { capture: true });
  const capture = new InputCapture({
    canvas: box,
    connected: () => c.connected,
    send: (events) => void c.command({ cmd: "input", sid: reply.sid, events }),
  });
  capture.interactive = true;
  box.focus();
  return reply.sid;
}

async function pings(ms: number, gapMs: number): Promise<{ client: number[]; bare: number[] }> {
  const out = { client: [] as number[], bare: [] as number[] };
  const end = performance.now() + ms;
  const clientPing = async () => {
    const start = performance.now();
    await client!.call("ping");
    out.client.push(performance.now() - start);
  };
  const barePing = async () => void out.bare.push(await bare!.ping());
  // Each goes first in turn: the second of a pair was seen faster.
  for (let i = 0; performance.now() < end; i++) {
    for (const ping of i % 2 === 0 ? [clientPing, barePing] : [barePing, clientPing]) {
      await ping();
      await new Promise((r) => setTimeout(r, gapMs / 2));
    }
  }
  return out;
}

window.bench = { connect, pings, handled, now, sizes };

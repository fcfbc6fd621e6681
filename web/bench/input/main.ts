// The page of the input benchmark: the real console client and worker, one
// view whose two streams draw on two canvases, and the real input capture on
// the element that shows them, connected to the benchmark's fake bridge by
// `connect(url)`. Each key event's handler time is kept, on the absolute
// clock the benchmark compares with the bridge's.
import { ConsoleClient } from "../../src/console/client";
import { InputCapture } from "../../src/console/input/input-capture";

declare global {
  interface Window {
    bench: {
      /** `inWorker`: the reference, pictures drawn by the console worker itself. */
      connect(url: string, inWorker: boolean): Promise<number>;
      /** Ping round trips in ms, one every `gapMs`, for `ms`. */
      pings(ms: number, gapMs: number): Promise<number[]>;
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

async function connect(url: string, inWorker: boolean): Promise<number> {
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

async function pings(ms: number, gapMs: number): Promise<number[]> {
  const out: number[] = [];
  const end = performance.now() + ms;
  while (performance.now() < end) {
    const start = performance.now();
    await client!.call("ping");
    out.push(performance.now() - start);
    await new Promise((r) => setTimeout(r, gapMs));
  }
  return out;
}

window.bench = { connect, pings, handled, now, sizes };

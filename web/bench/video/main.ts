// The page of the video benchmark: the real console client with the timed
// build of its worker, one view on a 1920 x 1080 canvas, connected to the
// benchmark's fake bridge by `connect(url)`.
import { ConsoleClient } from "../../src/console/client";

declare global {
  interface Window {
    bench: { connect(url: string): Promise<number>; sizes: string[] };
  }
}

const sizes: string[] = [];
let client: ConsoleClient | null = null;
let view: { id: number; dispose(): void } | null = null;

async function connect(url: string): Promise<number> {
  client ??= new ConsoleClient(() => Promise.resolve(url), {
    worker: new Worker(new URL("./timed-worker.ts", import.meta.url), { type: "module" }),
  });
  await client.whenOpen();
  view?.dispose();
  document.querySelector("canvas")?.remove();
  const canvas = document.createElement("canvas");
  canvas.width = 1920;
  canvas.height = 1080;
  document.body.append(canvas);
  view = client.view(canvas, {
    cursor() {},
    size: (stream, w, h) => sizes.push(`${stream} ${w}x${h}`),
    undecodable: (codec) => sizes.push(`undecodable ${codec}`),
    recovered() {},
    stats() {},
  });
  const reply = await client.connect("123456", {}, view, () => {}, false);
  return reply.sid;
}

window.bench = { connect, sizes };

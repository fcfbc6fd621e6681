// Benchmarks of the pages.
//   npm run bench -- size    Brotli sizes of the built scripts and style sheet,
//                            beside a baseline page that only renders an
//                            empty React root, built in the same run.
//   npm run bench -- video   The console worker's video path in headless
//                            Chromium, fed 300 of the host's 1920 x 1080
//                            packets (build/tests/h264_packets, or the program
//                            QUILLET_H264_PACKETS names) by the fake bridge:
//                            per frame at 30 fps, (a) socket message to picture
//                            drawn through the worker's own modules, (b) a bare
//                            VideoDecoder's decoding of the same chunks, (c) the
//                            drawing of its pictures on the same canvas; then
//                            the frame rate with packets as fast as it takes them.
//   npm run bench -- audio   The sound worklet's jitter buffer (pull of a
//                            128-frame stereo quantum, push of a 20 ms packet)
//                            and the microphone worklet's 128-sample block, in
//                            Node's V8, against the quantum's 2.67 ms.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";
import { build } from "vite";

const web = fileURLToPath(new URL("..", import.meta.url));

function brotliSize(bytes) {
  return brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
}

async function buildSizes(root, configFile) {
  const out = mkdtempSync(join(tmpdir(), "quillet-bench-"));
  try {
    await build({ root, configFile, logLevel: "error", build: { outDir: out, emptyOutDir: true } });
    const sizes = {};
    for (const name of readdirSync(join(out, "assets")).sort()) {
      const bytes = readFileSync(join(out, "assets", name));
      sizes[name.replace(/-[\w-]{8}\./, ".")] = { raw: bytes.length, brotli: brotliSize(bytes) };
    }
    return sizes;
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

async function size() {
  const pages = await buildSizes(web, join(web, "vite.config.ts"));
  const baseline = await buildSizes(join(web, "bench", "baseline"), join(web, "vite.config.ts"));
  const rows = [...Object.entries(pages).map(([n, s]) => [n, s]), ...Object.entries(baseline).map(([n, s]) => [`baseline ${n}`, s])];
  for (const [name, s] of rows) console.log(`${name.padEnd(28)} ${String(s.raw).padStart(8)} B  brotli ${String(s.brotli).padStart(7)} B`);
  const main = pages["index.js"].brotli, base = baseline["index.js"]?.brotli ?? baseline["main.js"]?.brotli;
  console.log(`main script / baseline: ${(main / base).toFixed(3)} (aim: at most 1.5)`);
}

/** Serves a built folder on loopback: its address and the server. */
async function serveFolder(root) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^\/+/, "") || "index.html";
    const file = join(root, path);
    if (!file.startsWith(root) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, server };
}

const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((s.length * p) / 100))] ?? NaN;
};
const ms = (v) => `${v.toFixed(2)} ms`;

async function video() {
  const { launchBrowser } = await import("../e2e/browser.mjs");
  const { readPackets, startFakeBridge } = await import("../e2e/fake-bridge.mjs");
  const tool = process.env.QUILLET_H264_PACKETS ?? join(web, "..", "build", "tests", "h264_packets");
  if (!existsSync(tool)) {
    console.error(`no ${tool}: build it (ninja -C build h264_packets) or name it in QUILLET_H264_PACKETS`);
    process.exit(2);
  }
  const work = mkdtempSync(join(tmpdir(), "quillet-bench-video-"));
  const frames = 300;
  try {
    execFileSync(tool, [join(work, "packets"), "--size", "1920x1080", "--frames", String(frames)]);
    const packets = readPackets(readFileSync(join(work, "packets")));
    await build({ root: join(web, "bench", "video"), configFile: join(web, "vite.config.ts"), logLevel: "error",
                  build: { outDir: join(work, "dist"), emptyOutDir: true } });
    const { url, server } = await serveFolder(join(work, "dist"));
    const bridge = await startFakeBridge();
    const browser = await launchBrowser({ viewport: { width: 1920, height: 1080 }, deviceScaleFactor: 1 });
    try {
      const page = await browser.context.newPage();
      page.on("pageerror", (e) => console.error("page:", String(e)));
      await page.goto(url);
      const session = async () => {
        const connected = new Promise((resolve) => (bridge.onConnect = resolve));
        await page.evaluate((u) => window.bench.connect(u), bridge.url);
        return connected;
      };
      const sleep = (n) => new Promise((r) => setTimeout(r, n));
      const waitFor = async (probe, limit = 30000) => {
        const end = Date.now() + limit;
        for (let v = await probe(); ; v = await probe()) {
          if (v) return v;
          if (Date.now() > end) throw new Error("the worker stopped drawing");
          await sleep(20);
        }
      };

      // 30 fps, sync off: every message through the worker's own path.
      let ch = await session();
      const worker = await waitFor(async () => page.workers().find((w) => w.url().includes("timed-worker")));
      const start = Date.now();
      for (const [i, p] of packets.entries()) {
        await sleep(Math.max(0, start + (i * 1000) / 30 - Date.now()));
        bridge.sendPacket(ch, p);
      }
      const paced = await waitFor(async () => {
        const r = await worker.evaluate(() => self.bench.product());
        return r.drawn === frames ? r : Date.now() - start > 1000 * (frames / 30 + 5) ? r : null;
      });
      const bare = await worker.evaluate(() => self.bench.bare(30));

      // As fast as the worker takes them: a few frames ahead of its drawing.
      await worker.evaluate(() => self.bench.reset());
      ch = await session();
      const drawnCount = () => worker.evaluate(() => self.bench.drawn.size);
      const floodStart = Date.now();
      let drawn = 0;
      for (const [i, p] of packets.entries()) {
        while (i - drawn >= 4) drawn = await drawnCount();
        bridge.sendPacket(ch, p);
      }
      await waitFor(async () => (await drawnCount()) === frames);
      const floodFps = (frames * 1000) / (Date.now() - floodStart);
      const bareFloodStart = Date.now();
      await worker.evaluate(() => self.bench.bare(0));
      const bareFloodFps = (frames * 1000) / (Date.now() - bareFloodStart);

      const row = (name, v) => console.log(`${name.padEnd(44)} median ${ms(percentile(v, 50)).padStart(10)}  p95 ${ms(percentile(v, 95)).padStart(10)}`);
      console.log(`30 fps, ${paced.drawn} of ${paced.received} frames drawn (of ${frames} sent)`);
      row("(a) socket message to picture drawn", paced.total);
      row("(b) bare VideoDecoder, decode to output", bare.decode);
      row("(c) drawImage of its pictures", bare.draw);
      row("waiting before the decoder (queue)", paced.waits);
      const aim = 1.2 * (percentile(bare.decode, 50) + percentile(bare.draw, 50));
      console.log(`median (a) / (median b + median c): ${(percentile(paced.total, 50) / (aim / 1.2)).toFixed(2)} (aim: at most 1.2)`);
      console.log(`as fast as taken: ${floodFps.toFixed(1)} fps through the worker, ${bareFloodFps.toFixed(1)} fps bare decoding and drawing`);
    } finally {
      await browser.close();
      bridge.close();
      server.close();
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

async function audio() {
  const out = mkdtempSync(join(tmpdir(), "quillet-bench-audio-"));
  try {
    await build({
      configFile: false,
      logLevel: "error",
      build: { outDir: out, emptyOutDir: true, lib: { entry: join(web, "bench", "audio", "main.ts"), formats: ["es"], fileName: "main" } },
    });
    const mod = await import(join(out, readdirSync(out).find((n) => n.startsWith("main"))));
    mod.run();
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

const benches = { size, video, audio };
const which = process.argv[2] ?? "size";
if (!benches[which]) {
  console.error(`unknown benchmark ${which}; known: ${Object.keys(benches).join(", ")}`);
  process.exit(2);
}
await benches[which]();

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
//                            VideoDecoder's decoding of the same chunks, (c) a
//                            bare painter's drawing of its pictures; then
//                            the frame rate with packets as fast as it takes them.
//   npm run bench -- input [FPS]  The console page's own delays with the real
//                            client, worker and input capture against the fake
//                            bridge: a key event from the page's handler to the
//                            bridge, and the page's ping round trip, with no
//                            video and while two 1920 x 1080 streams play at FPS
//                            (60), with painter workers and, the reference,
//                            with the pictures drawn by the console worker; and
//                            the pictures a second each stream's painter drew.
//                            Beside each round trip, in turn with its pings,
//                            the browser's own: a bare worker's WebSocket to
//                            the same bridge, the floor the page's path stands on.
//   npm run bench -- latency The whole system, host to the console page's canvas
//                            (bench/latency.mjs says how), beside the program's
//                            own decoding of the same streams.
//   npm run bench -- enhance [FRAMES]  The picture enhancer in a worker of headless
//                            Chromium, per 1080p frame of FRAMES (300): (a)
//                            drawImage of 1920 x 1080 at its own size, (b) the
//                            enhancer sharpening 1920 x 1080, (c) drawImage of
//                            1280 x 720 scaled to 1920 x 1080 at "high" quality,
//                            (d) the enhancer enlarging and sharpening 1280 x 720
//                            to 1920 x 1080; each frame ends with a one-pixel
//                            read-back. Beside the renderer, and the textures
//                            each case allocated.
//   npm run bench -- download  On tests/console_stack.py, a 64 MiB file copied on
//                            the host's display, downloaded by the console
//                            page on its in-memory road beside quillet-connect
//                            --fetch copying the same offer (bench/download.mjs).
//   npm run bench -- audio   The sound worklet's jitter buffer (pull of a
//                            128-frame stereo quantum, push of a 20 ms packet)
//                            and the microphone worklet's 128-sample block, in
//                            Node's V8, against the quantum's 2.67 ms.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { loadavg, tmpdir } from "node:os";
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

      // The console worker and the painter of its view, both this script.
      const roles = async () => {
        const out = { worker: null, painters: [] };
        for (const w of page.workers()) {
          if (!w.url().includes("timed-worker")) continue;
          if ((await w.evaluate(() => self.name)) === "quillet-painter") out.painters.push(w);
          else out.worker = w;
        }
        return out.worker && out.painters.length > 0 ? out : null;
      };
      const drawnTimes = async (painters) => new Map((await Promise.all(painters.map((p) => p.evaluate(() => [...self.bench.drawn])))).flat());

      // 30 fps, sync off: every message through the worker's own path.
      let ch = await session();
      let { worker, painters } = await waitFor(roles);
      const start = Date.now();
      for (const [i, p] of packets.entries()) {
        await sleep(Math.max(0, start + (i * 1000) / 30 - Date.now()));
        bridge.sendPacket(ch, p);
      }
      // Until every picture is drawn, or none more for a second.
      let drawnAt = { n: -1, t: Date.now() };
      const drawnNow = await waitFor(async () => {
        const d = await drawnTimes(painters);
        if (d.size !== drawnAt.n) drawnAt = { n: d.size, t: Date.now() };
        return d.size === frames || Date.now() - drawnAt.t > 1000 ? d : null;
      });
      const received = await worker.evaluate(() => self.bench.product());
      const paced = { received: received.length, drawn: 0, total: [], waits: [] };
      for (const r of received) {
        const d = drawnNow.get(r.seq);
        if (d !== undefined) {
          paced.total.push(d - r.at);
          paced.drawn++;
        }
        if (r.called !== undefined) paced.waits.push(r.called - r.at);
      }
      const bare = await worker.evaluate(() => self.bench.bare(30));

      // As fast as the worker takes them: a few frames ahead of its decoding.
      await worker.evaluate(() => self.bench.reset());
      ch = await session();
      ({ worker, painters } = await waitFor(roles));
      for (const p of painters) await p.evaluate(() => self.bench.reset());
      const decodedCount = () => worker.evaluate(() => self.bench.decoded);
      const floodStart = Date.now();
      let decoded = 0;
      for (const [i, p] of packets.entries()) {
        while (i - decoded >= 4) decoded = await decodedCount();
        bridge.sendPacket(ch, p);
      }
      await waitFor(async () => (await decodedCount()) === frames);
      const floodMs = Date.now() - floodStart;
      const floodFps = (frames * 1000) / floodMs;
      const floodDrawnFps = ((await drawnTimes(painters)).size * 1000) / floodMs;
      const bareFloodStart = Date.now();
      await worker.evaluate(() => self.bench.bare(0));
      const bareFloodFps = (frames * 1000) / (Date.now() - bareFloodStart);

      const row = (name, v) => console.log(`${name.padEnd(44)} median ${ms(percentile(v, 50)).padStart(10)}  p95 ${ms(percentile(v, 95)).padStart(10)}`);
      console.log(`30 fps, ${paced.drawn} of ${paced.received} frames drawn (of ${frames} sent)`);
      row("(a) socket message to picture drawn", paced.total);
      row("(b) bare VideoDecoder, decode to output", bare.decode);
      row("(c) a bare painter's drawing of its pictures", bare.draw);
      row("waiting before the decoder (queue)", paced.waits);
      const aim = 1.2 * (percentile(bare.decode, 50) + percentile(bare.draw, 50));
      console.log(`median (a) / (median b + median c): ${(percentile(paced.total, 50) / (aim / 1.2)).toFixed(2)} (aim: at most 1.2)`);
      console.log(`as fast as taken: ${floodFps.toFixed(1)} fps decoded through the worker, ${floodDrawnFps.toFixed(1)} fps drawn ` +
                  `(the painter draws only the newest picture); ${bareFloodFps.toFixed(1)} fps bare decoding and drawing`);
      console.log(load());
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

const nodeNow = () => performance.timeOrigin + performance.now();
const load = () => `load average ${loadavg().map((v) => v.toFixed(1)).join(" ")}`;

/** The page's absolute clock less Node's, from the quickest of a few readings, and that reading's error bound. */
async function clockOffset(page) {
  let best = null;
  for (let i = 0; i < 40; i++) {
    const a = nodeNow();
    const p = await page.evaluate(() => performance.timeOrigin + performance.now());
    const b = nodeNow();
    if (!best || b - a < 2 * best.error) best = { offset: p - (a + b) / 2, error: (b - a) / 2 };
  }
  return best;
}

/**
 * Sends the packets (a keyframe, then deltas) round and round on `streams`
 * of channel `ch` at `fps`, each with its own rising seq; a stream whose
 * keyframe the page asks for starts the round again.
 */
function streamPackets(bridge, ch, packets, streams, fps) {
  let i = 0, timer = null;
  const at = new Map(streams.map((s) => [s, 0]));
  bridge.onKeyframe = (m) => at.has(m.stream ?? 0) && at.set(m.stream ?? 0, 0);
  const start = performance.now();
  const tick = () => {
    for (const s of streams) {
      const n = at.get(s);
      const p = Buffer.from(packets[n % packets.length]);
      at.set(s, n + 1);
      p.writeUInt32LE(i, 4);
      p[12] = s;
      bridge.sendPacket(ch, p);
    }
    i++;
    timer = setTimeout(tick, Math.max(0, start + (i * 1000) / fps - performance.now()));
  };
  tick();
  return () => {
    clearTimeout(timer);
    bridge.onKeyframe = null;
  };
}

/** Counts the pictures each of the page's workers draws; gives a reader of the counts. */
async function countDraws(page) {
  const workers = page.workers();
  for (const w of workers) {
    await w.evaluate(() => {
      const proto = OffscreenCanvasRenderingContext2D.prototype;
      self.__draws = 0;
      // A picture goes on a canvas as an image or as pixels.
      for (const name of ["drawImage", "putImageData"]) {
        const draw = proto[name];
        proto[name] = function (...args) {
          self.__draws++;
          return draw.apply(this, args);
        };
      }
    });
  }
  return () => Promise.all(workers.map((w) => w.evaluate(() => self.__draws)));
}

async function input() {
  const fps = Number(process.argv[3] ?? 60);
  const { launchBrowser } = await import("../e2e/browser.mjs");
  const { readPackets, startFakeBridge } = await import("../e2e/fake-bridge.mjs");
  const tool = process.env.QUILLET_H264_PACKETS ?? join(web, "..", "build", "tests", "h264_packets");
  if (!existsSync(tool)) {
    console.error(`no ${tool}: build it (ninja -C build h264_packets) or name it in QUILLET_H264_PACKETS`);
    process.exit(2);
  }
  const work = mkdtempSync(join(tmpdir(), "quillet-bench-input-"));
  const sleep = (n) => new Promise((r) => setTimeout(r, n));
  try {
    execFileSync(tool, [join(work, "packets"), "--size", "1920x1080", "--frames", "120"]);
    const packets = readPackets(readFileSync(join(work, "packets")));
    await build({ root: join(web, "bench", "input"), configFile: join(web, "vite.config.ts"), logLevel: "error",
                  build: { outDir: join(work, "dist"), emptyOutDir: true } });
    const { url, server } = await serveFolder(join(work, "dist"));
    const bridge = await startFakeBridge();
    const arrived = [];
    bridge.onText = (m) => {
      if (m.cmd === "input") arrived.push(nodeNow());
      if (m.cmd === "keyframe") bridge.onKeyframe?.(m);
    };
    const browser = await launchBrowser({ viewport: { width: 1920, height: 1080 }, deviceScaleFactor: 1 });
    try {
      // Key presses and releases 20-40 ms apart, each one batch at the
      // bridge, while the page pings the bridge every 40 ms.
      const phase = async (page) => {
        const clock = await clockOffset(page);
        const from = await page.evaluate(() => window.bench.handled.length);
        const arrivedFrom = arrived.length;
        const pings = page.evaluate(() => window.bench.pings(6000, 40));
        for (let i = 0; i < 60; i++) {
          await page.keyboard.down("KeyA");
          await sleep(20 + Math.random() * 20);
          await page.keyboard.up("KeyA");
          await sleep(20 + Math.random() * 20);
        }
        const rtt = await pings;
        await sleep(300);
        const handled = (await page.evaluate(() => window.bench.handled)).slice(from);
        const got = arrived.slice(arrivedFrom);
        if (got.length !== handled.length) throw new Error(`${handled.length} key events handled, ${got.length} batches at the bridge`);
        return { toBridge: handled.map((h, i) => got[i] - (h - clock.offset)), rtt, clock };
      };
      const measure = async (inWorker) => {
        const page = await browser.context.newPage();
        page.on("pageerror", (e) => console.error("page:", String(e)));
        page.on("crash", () => console.error("page crashed"));
        page.on("console", (m) => m.type() !== "log" && console.error("page:", m.text()));
        await page.goto(url);
        const connected = new Promise((resolve) => (bridge.onConnect = resolve));
        await page.evaluate(([u, w]) => window.bench.connect(u, w), [bridge.url, inWorker]);
        const ch = await connected;
        const still = await phase(page);
        const stop = streamPackets(bridge, ch, packets, [0, 1], fps);
        await sleep(2000);
        const draws = await countDraws(page);
        const drawsBefore = await draws();
        const drawStart = Date.now();
        const playing = await phase(page);
        const drawn = (await draws())
          .map((n, i) => ((n - drawsBefore[i]) * 1000) / (Date.now() - drawStart))
          .filter((fps) => fps > 0);
        stop();
        await page.close();
        return { still, playing, drawn };
      };

      console.log(`start: ${load()}`);
      const before = await measure(true);
      console.log(`reference done: ${load()}`);
      const after = await measure(false);
      console.log(`end: ${load()}`);

      const row = (name, v) => console.log(`${name.padEnd(60)} median ${ms(percentile(v, 50)).padStart(10)}  p95 ${ms(percentile(v, 95)).padStart(10)}`);
      for (const [name, r] of [["drawing in the console worker (reference)", before], ["painter workers", after]]) {
        console.log(name);
        row("  input, page's handler to bridge, no video", r.still.toBridge);
        row(`  input, page's handler to bridge, two 1080p streams at ${fps}`, r.playing.toBridge);
        row("  ping round trip, no video", r.still.rtt.client);
        row("    a bare worker socket to the bridge, no video", r.still.rtt.bare);
        row(`  ping round trip, two 1080p streams at ${fps}`, r.playing.rtt.client);
        row(`    a bare worker socket to the bridge, two streams at ${fps}`, r.playing.rtt.bare);
        const over = (p) => ms(percentile(p.rtt.client, 50) - percentile(p.rtt.bare, 50));
        console.log(`  the video adds ${ms(percentile(r.playing.rtt.client, 50) - percentile(r.still.rtt.client, 50))} to the median round trip` +
                    ` (${ms(percentile(r.playing.rtt.bare, 50) - percentile(r.still.rtt.bare, 50))} to the bare socket's);` +
                    ` the page over the bare socket ${over(r.still)} with no video, ${over(r.playing)} with video`);
        console.log(`  pictures drawn a second, by worker: ${r.drawn.map((f) => f.toFixed(1)).join(", ")} (of 2 × ${fps} sent)`);
      }
      console.log(`aims: the video adds at most 2 ms to the round trip; input to bridge median at most 2 ms while it plays`);
      const error = Math.max(...[before, after].flatMap((r) => [r.still.clock.error, r.playing.clock.error]));
      console.log(`page and bridge clocks compared to within ${ms(error)}`);
    } finally {
      await browser.close();
      bridge.close();
      server.close();
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

async function enhance() {
  const { launchBrowser } = await import("../e2e/browser.mjs");
  const { enhancerScript } = await import("../e2e/enhancer-code.mjs");
  const frames = Number(process.argv[3] ?? 300);
  const script = `${enhancerScript()}\n${readFileSync(join(web, "bench", "enhance", "cases.js"), "utf8")}`;
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto("about:blank");
    const r = await page.evaluate(
      ([code, n]) => {
        const worker = new Worker(URL.createObjectURL(new Blob([code], { type: "text/javascript" })));
        return new Promise((resolve, reject) => {
          worker.onmessage = (ev) => resolve(ev.data);
          worker.onerror = (ev) => reject(new Error(ev.message));
          worker.postMessage({ frames: n });
        });
      },
      [script, frames],
    );
    const row = (name, v) => console.log(`${name.padEnd(58)} median ${ms(percentile(v, 50)).padStart(10)}  p95 ${ms(percentile(v, 95)).padStart(10)}`);
    console.log(`renderer: ${r.renderer}; ${frames} frames a case`);
    row("(a) drawImage 1920x1080 at its own size", r.a);
    row("(b) enhancer, sharpening 1920x1080", r.b);
    row("(c) drawImage 1280x720 to 1920x1080, high quality", r.c);
    row("(d) enhancer, 1280x720 enlarged to 1920x1080 and sharpened", r.d);
    const ratio = (x, y) => (percentile(x, 50) / percentile(y, 50)).toFixed(2);
    console.log(`b/a ${ratio(r.b, r.a)} (aim on a GPU: at most 2), d/c ${ratio(r.d, r.c)} (aim on a GPU: at most 3)`);
    console.log(`textures allocated: ${r.allocations.b} in (b), ${r.allocations.d} in (d)`);
    console.log(load());
  } finally {
    await browser.close();
  }
}

// The whole system with the console page: a script of its own.
const latency = () => import("./latency.mjs");

// The console page's download against the real programs, which
// tests/console_stack.py starts around bench/download.mjs.
async function download() {
  const { spawn } = await import("node:child_process");
  const build = process.env.QUILLET_BUILD ?? join(web, "..", "build");
  const bin = {
    quillet: join(build, "quillet", "app", "quillet"),
    relay: join(build, "tools", "relay", "quillet-relay"),
    console: join(build, "tools", "console", "quillet-console"),
    xpattern: join(build, "tools", "xpattern", "quillet-xpattern"),
    peer: join(build, "tests", "x_clipboard_peer"),
    connect: join(build, "tools", "connect", "quillet-connect"),
  };
  const missing = Object.values(bin).filter((p) => !existsSync(p));
  if (missing.length > 0) {
    console.error(`missing ${missing.join(", ")}: build them (ninja -C build) or name the tree in QUILLET_BUILD`);
    process.exit(2);
  }
  const stack = spawn(
    "/usr/bin/python3",
    [join(web, "..", "tests", "console_stack.py"), bin.quillet, bin.relay, bin.console, bin.xpattern, "--size", "640x360",
     "--clipboard-peer", bin.peer, "--", process.execPath, join(web, "bench", "download.mjs")],
    { stdio: "inherit", env: { ...process.env, QUILLET_CONNECT: bin.connect } },
  );
  process.exitCode = await new Promise((resolve) => stack.once("exit", (code) => resolve(code ?? 1)));
}

const benches = { size, video, audio, input, latency, enhance, download };
const which = process.argv[2] ?? "size";
if (!benches[which]) {
  console.error(`unknown benchmark ${which}; known: ${Object.keys(benches).join(", ")}`);
  process.exit(2);
}
await benches[which]();

// From a picture drawn on the host's display to the same picture drawn on
// the console page's canvas, on the whole system as a user runs it:
// quillet-xpattern's Xvfb with two monitors (960 x 540 each unless
// QUILLET_LATENCY_SIZE names another size) drawing its band 60 times a
// second, quillet-relay, `quillet --agent` on that display, then, in the same
// run, first quillet-connect decoding both streams at 60 fps (its
// draw-to-decoded, the reference), then quillet-console's page in headless
// Chromium showing both displays at 60 fps. Each painter worker's drawn
// picture is read back right after it is drawn: the draw time in its band,
// against the moment it was drawn, is the user's latency. Also printed: each
// canvas's pictures a second, and the page's round trip beside the session's.
//   npm run bench -- latency     (from web/, after building build/)
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync, existsSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../..", import.meta.url));
const build = process.env.QUILLET_BUILD ?? join(root, "build");
const bin = {
  quillet: join(build, "quillet", "app", "quillet"),
  relay: join(build, "tools", "relay", "quillet-relay"),
  console: join(build, "tools", "console", "quillet-console"),
  xpattern: join(build, "tools", "xpattern", "quillet-xpattern"),
  connect: join(build, "tools", "connect", "quillet-connect"),
};
const size = process.env.QUILLET_LATENCY_SIZE ?? "960x540";
const FPS = 60;
const WARM_UP_MS = 4000;
const MEASURED_MS = 15000;
const PAIRING = "271828";

const sleep = (n) => new Promise((r) => setTimeout(r, n));
const load = () => `load average ${loadavg().map((v) => v.toFixed(1)).join(" ")}`;
const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((s.length * p) / 100))] ?? NaN;
};
const ms = (v) => `${v.toFixed(1)} ms`;
const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;

/** A program with its output gathered; `match` waits for a pattern in it. */
function start(command, args, env = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const p = { child, out: "" };
  child.stdout.on("data", (d) => (p.out += d));
  child.stderr.on("data", (d) => (p.out += d));
  p.match = async (re, limit = 30000) => {
    const end = Date.now() + limit;
    for (;;) {
      const m = re.exec(p.out);
      if (m) return m;
      if (Date.now() > end || child.exitCode !== null) throw new Error(`${command} printed no ${re}:\n${p.out.slice(-2000)}`);
      await sleep(50);
    }
  };
  p.stop = async (signal = "SIGTERM") => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once("exit", r));
    child.kill(signal);
    await Promise.race([gone, sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
  };
  return p;
}

for (const [name, path] of Object.entries(bin)) {
  if (!existsSync(path)) {
    console.error(`no ${name} at ${path}: build build/ first (scripts/build build …)`);
    process.exit(2);
  }
}

const work = mkdtempSync(join(tmpdir(), "quillet-bench-latency-"));
const procs = [];
try {
  console.log(`start: ${load()}`);
  const xpattern = start(bin.xpattern, ["--monitors", "2", "--size", size, "--fps", String(FPS)]);
  procs.push(xpattern);
  const display = (await xpattern.match(/display (:\d+)/))[1];
  const relay = start(bin.relay, ["--listen", "127.0.0.1:0", "--cert", join(work, "cert.pem"), "--key", join(work, "key.pem")]);
  procs.push(relay);
  const [, server, fp] = await relay.match(/listening on (\S+)\nfingerprint ([0-9a-f]{64})/);
  mkdirSync(join(work, "host"));
  mkdirSync(join(work, "runtime"), { mode: 0o700 });
  copyFileSync(bin.quillet, join(work, "host", "quillet"));
  writeFileSync(join(work, "host", "config.toml"), `server = "${server}"\nserver_fp = "${fp}"\nfixed_pairing_code = "${PAIRING}"\n`);
  const agent = start(join(work, "host", "quillet"), ["--agent"], {
    DISPLAY: display, XDG_DATA_HOME: join(work, "data"), XDG_RUNTIME_DIR: join(work, "runtime"), NO_COLOR: "1",
  });
  procs.push(agent);
  const code = (await agent.match(/host connected to the server code=(\d+)/))[1];

  // The reference: the program's own decoding of both streams.
  const connect = start(bin.connect, ["--server", server, "--fp", fp, "--code", code, "--pairing", PAIRING,
    "--identity", join(work, "controller.key"), "--view", "all", "--fps", String(FPS), "--decode", "--latency"]);
  await connect.match(/(^|\n)stream \{/, 60000);
  await sleep(WARM_UP_MS + MEASURED_MS);
  await connect.stop("SIGINT");
  const summaries = [...connect.out.matchAll(/^summary (\{.*\})$/gm)].map((m) => JSON.parse(m[1]));
  if (summaries.length === 0 || !summaries[0].latencyMs) throw new Error(`quillet-connect gave no summary:\n${connect.out.slice(-2000)}`);
  console.log(`reference done: ${load()}`);

  // The page.
  const { launchBrowser } = await import("../e2e/browser.mjs");
  const { installFakeShell } = await import("../e2e/shell-fake.mjs");
  const urlFile = join(work, "console.url");
  const consoleProc = start(bin.console, ["--server", server, "--fp", fp, "--identity", join(work, "console.key"), "--url-file", urlFile]);
  procs.push(consoleProc);
  const pageUrl = (await consoleProc.match(/^page (\S+)$/m))[1];
  const [w, h] = size.split("x").map(Number);
  const browser = await launchBrowser({ viewport: { width: 2 * w + 64, height: h + 200 }, deviceScaleFactor: 1 });
  let page;
  try {
    await installFakeShell(browser.context, {
      lang: "en",
      answer: (cmd) => (cmd === "console_url" ? readFileSync(urlFile, "utf8").trim() : null),
    });
    page = await browser.context.newPage();
    page.on("pageerror", (e) => console.error(`console page: ${e}`));
    await page.goto(pageUrl);
    const until = async (what, probe, limit = 60000) => {
      const end = Date.now() + limit;
      for (;;) {
        const v = await probe();
        if (v) return v;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(100);
      }
    };
    await until("the relay", () => page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.status.state === "connected"));
    await page.evaluate(
      ([code, pairing, fps]) =>
        window.__QUILLET_PAGE__.openSession(code, { fps, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: "h264" }, { pairing }),
      [code, PAIRING, FPS],
    );
    await until("a live session", () => page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions[0]?.state === "live"));
    await page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions[0].setAllDisplays(true));
    await until("both displays drawn", () =>
      page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions[0].picture.frames.filter((f) => f.w > 16).length === 2),
    );
    await sleep(WARM_UP_MS);

    // The page's absolute clock against CLOCK_MONOTONIC, from the quickest reading.
    let clock = null;
    for (let i = 0; i < 40; i++) {
      const a = monotonicMs();
      const abs = await page.evaluate(() => performance.timeOrigin + performance.now());
      const b = monotonicMs();
      if (!clock || b - a < 2 * clock.error) clock = { offset: abs - (a + b) / 2, error: (b - a) / 2 };
    }

    // Each painter reads the draw time out of what it has just drawn.
    const painters = [];
    for (const wk of page.workers()) if ((await wk.evaluate(() => self.name)) === "quillet-painter") painters.push(wk);
    for (const p of painters) {
      await p.evaluate(() => {
        const proto = OffscreenCanvasRenderingContext2D.prototype;
        const samples = (self.__drawn = []);
        const read = (ctx) => {
          const { width, height } = ctx.canvas;
          const rows = Math.floor((2 * height) / 32);
          if (width < 128 || rows < 2) return null;
          const px = ctx.getImageData(0, 0, width, rows).data;
          let code = 0n;
          for (let bit = 0; bit < 64; bit++) {
            const x0 = Math.floor(((bit % 32) * width) / 32), x1 = Math.floor((((bit % 32) + 1) * width) / 32);
            const y0 = Math.floor((Math.floor(bit / 32) * height) / 32), y1 = Math.floor(((Math.floor(bit / 32) + 1) * height) / 32);
            const qx = Math.floor((x1 - x0) / 4), qy = Math.floor((y1 - y0) / 4);
            let sum = 0, n = 0;
            for (let y = y0 + qy; y < y1 - qy; y++) {
              for (let x = x0 + qx; x < x1 - qx; x++) {
                const i = (y * width + x) * 4;
                sum += (px[i] + px[i + 1] + px[i + 2]) / 3;
                n++;
              }
            }
            code = (code << 1n) | (sum > 128 * n ? 1n : 0n);
          }
          const t = code >> 16n;
          const check = ~((t >> 32n) ^ (t >> 16n) ^ t) & 0xffffn;
          return (code & 0xffffn) === check ? Number(t) : null;
        };
        // A picture goes on the canvas as an image or as pixels.
        for (const name of ["drawImage", "putImageData"]) {
          const draw = proto[name];
          proto[name] = function (...args) {
            draw.apply(this, args);
            const at = performance.timeOrigin + performance.now();
            const drawnUs = read(this);
            if (drawnUs !== null) samples.push([drawnUs, at]);
          };
        }
      });
    }
    const rtts = [];
    const start = Date.now();
    while (Date.now() - start < MEASURED_MS) {
      await sleep(1000);
      rtts.push(
        await page.evaluate(() => {
          const s = window.__QUILLET_PAGE__.store.get().sessions[0];
          return { total: s.stats.rttMs, page: window.__QUILLET_PAGE__.consoleClient.rtt };
        }),
      );
    }
    const drawn = await Promise.all(painters.map((p) => p.evaluate(() => self.__drawn)));
    const elapsed = Date.now() - start;
    console.log(`end: ${load()}`);

    const latencies = drawn.flat().map(([us, at]) => at - clock.offset - us / 1000);
    const decoded = summaries.map((s) => s.latencyMs.median);
    const decodedMedian = decoded.reduce((a, b) => a + b, 0) / decoded.length;
    for (const s of summaries) {
      console.log(`quillet-connect stream ${s.stream}: draw to decoded median ${ms(s.latencyMs.median)}  p95 ${ms(s.latencyMs.p95)}  ` +
                  `(decoding ${ms(s.decodeMs.median)}), ${s.frames} frames`);
    }
    console.log(`console page, both streams: draw to drawn median ${ms(percentile(latencies, 50))}  p95 ${ms(percentile(latencies, 95))}, ` +
                `${latencies.length} pictures read back`);
    console.log(`pictures drawn a second: ${drawn.map((d) => ((d.length * 1000) / elapsed).toFixed(1)).join(" and ")} (the host draws ${FPS})`);
    console.log(`draw to drawn median less draw to decoded median: ${ms(percentile(latencies, 50) - decodedMedian)} (aim: at most 8 ms)`);
    const total = rtts.filter((r) => r.total !== null && r.page !== null);
    if (total.length > 0) {
      const own = percentile(total.map((r) => r.page), 50);
      console.log(`round trip: the toolbar's ${ms(percentile(total.map((r) => r.total), 50))}, of which the page's own ${ms(own)} (aim: at most 2 ms)`);
    }
    console.log(`page and monotonic clocks compared to within ${ms(clock.error)}; ${size} monitors`);
  } finally {
    await page
      ?.evaluate(() => {
        const store = window.__QUILLET_PAGE__.store;
        for (const s of store.get().sessions) store.remove(s.id);
      })
      .catch(() => {});
    await sleep(300);
    await browser.close();
  }
} finally {
  for (const p of procs.reverse()) await p.stop();
  rmSync(work, { recursive: true, force: true });
}

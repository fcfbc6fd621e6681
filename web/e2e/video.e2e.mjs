// The console worker decoding and drawing the host's own packets in headless
// Chromium, fed by a fake bridge: the picture, a start mid-GOP, a resize and
// codecs this browser can't decode.
//   node e2e/video.e2e.mjs ASSET_DUMP ASSET_SERVER_PY H264_PACKETS
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { PNG } from "pngjs";
import { expectEqual, launchBrowser, runChecks, sleep, startPageServer, until, watchPage } from "./browser.mjs";
import { enhancerScript, loadReference } from "./enhancer-code.mjs";
import { isKey, readPackets, startFakeBridge } from "./fake-bridge.mjs";
import { installFakeShell } from "./shell-fake.mjs";

const [assetDump, assetServer, h264Packets] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), "quillet-video-"));
execFileSync(assetDump, [join(work, "pages")]);
const packetsOf = (name, ...args) => {
  execFileSync(h264Packets, [join(work, name), ...args]);
  return readPackets(readFileSync(join(work, name)));
};
const full = packetsOf("full", "--size", "1920x1080", "--frames", "40", "--gop", "30", "--stills", work);
const RESIZE_AT = 8;
const resize = packetsOf("resize", "--size", "640x360", "--frames", "16", "--gop", "30", "--resize-at", String(RESIZE_AT), "320x240");
const small = packetsOf("small", "--size", "640x360", "--frames", "16", "--gop", "30", "--stills", work);
const reference = await loadReference();

const server = await startPageServer("/usr/bin/python3", [assetServer, join(work, "pages")]);
const bridge = await startFakeBridge();
const browser = await launchBrowser({ viewport: { width: 1920, height: 1080 }, deviceScaleFactor: 1 });
const shell = await installFakeShell(browser.context, {
  lang: "en",
  answer: (cmd) => (cmd === "console_url" ? bridge.url : null),
});
const page = await browser.context.newPage();
const seen = await watchPage(page);
if (process.env.QUILLET_E2E_DEBUG) page.on("worker", (w) => w.on("console", (m) => console.log("worker:", m.text())));
await page.goto(server.url);


/** A new view on a fresh canvas, connected: its channel. */
async function session() {
  const connected = new Promise((resolve) => (bridge.onConnect = resolve));
  await page.evaluate(async () => {
    const client = window.__QUILLET_PAGE__.consoleClient;
    await client.whenOpen();
    window.__view?.dispose();
    document.getElementById("v")?.remove();
    const canvas = document.createElement("canvas");
    canvas.id = "v";
    canvas.style.cssText = "position:fixed;left:0;top:0;z-index:1000";
    document.body.append(canvas);
    const events = (window.__events = []);
    window.__view = client.view(canvas, {
      cursor() {},
      size: (stream, w, h) => events.push(`size ${stream} ${w}x${h}`),
      undecodable: (codec) => events.push(`undecodable ${codec}`),
      recovered: () => events.push("recovered"),
      stats() {},
    });
    await client.connect("123456", {}, window.__view, () => {}, false);
  });
  return connected;
}

const events = async () => (lastEvents = await page.evaluate(() => window.__events));

async function stream(ch, packets, fps = 30) {
  for (const p of packets) {
    bridge.sendPacket(ch, p);
    await sleep(1000 / fps);
  }
}

/**
 * Streams `packets` and waits for `done`. A loaded machine's decoder can fall
 * behind, start over and ask for a keyframe, which the host would send: so
 * this sends the packets again from their last keyframe at each new request.
 */
async function streamUntil(what, ch, packets, done, limit = 30000) {
  let asked = bridge.keyframes.length;
  const from = asked;
  await stream(ch, packets);
  const lastKey = packets.findLastIndex(isKey);
  await until(what, async () => {
    if (await done()) return true;
    if (bridge.keyframes.length > asked) {
      asked = bridge.keyframes.length;
      console.log(`keyframe asked at ${bridge.keyframes.at(-1)[0]} ms: its packets again`);
      await stream(ch, packets.slice(lastKey));
    }
    return false;
  }, limit).catch((e) => {
    throw new Error(`${e.message}; events ${JSON.stringify(lastEvents)}, keyframe requests at ${JSON.stringify(bridge.keyframes.slice(from).map((k) => k[0]))}`);
  });
}
let lastEvents = [];

function readPpm(path) {
  const b = readFileSync(path);
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(b.subarray(0, 50).toString("latin1"));
  return { w: +header[1], h: +header[2], rgb: b.subarray(header[0].length) };
}

/** The page's pixels in a rectangle at the top left corner. */
const shot = async (width, height) => PNG.sync.read(await page.screenshot({ clip: { x: 0, y: 0, width, height } }));

/** The PSNR in dB of the page's pixels against a PPM picture drawn at the top left corner, from row `top` down. */
async function psnrOf(ppm, top = 0) {
  const got = PNG.sync.read(await page.screenshot({ clip: { x: 0, y: top, width: ppm.w, height: ppm.h - top } }));
  let se = 0;
  for (let y = 0; y < got.height; y++) {
    for (let x = 0; x < got.width; x++) {
      for (let c = 0; c < 3; c++) {
        const d = got.data[(y * got.width + x) * 4 + c] - ppm.rgb[((y + top) * ppm.w + x) * 3 + c];
        se += d * d;
      }
    }
  }
  return 10 * Math.log10((255 * 255) / (se / (got.width * got.height * 3)));
}
const canvasWidth = (p = page) => p.evaluate(() => document.getElementById("v").width);
const setLayout = (area, level, p = page) => p.evaluate(([a, l]) => window.__view.setLayout(0, a, l), [area, level]);

/** The mean luma gradient of an RGBA picture where the reference has edges. */
function edgeGradient(rgba, ref) {
  const { w, h } = ref;
  const luma = (get, x, y) => 0.2126 * get(x, y, 0) + 0.7152 * get(x, y, 1) + 0.0722 * get(x, y, 2);
  const refAt = (x, y, c) => ref.rgb[(y * w + x) * 3 + c] * 255;
  const at = (x, y, c) => rgba[(y * w + x) * 4 + c];
  const grad = (get, x, y) => Math.abs(luma(get, x + 1, y) - luma(get, x - 1, y)) + Math.abs(luma(get, x, y + 1) - luma(get, x, y - 1));
  let sum = 0, n = 0;
  for (let y = 1; y < h - 1; y++) {
    for (let x = 1; x < w - 1; x++) {
      if (grad(refAt, x, y) < 64) continue;
      sum += grad(at, x, y);
      n++;
    }
  }
  return sum / n;
}

/** The 99th percentile of the channel differences between an RGBA picture and the reference. */
function p99Difference(rgba, ref) {
  const counts = new Array(256).fill(0);
  for (let i = 0; i < ref.w * ref.h; i++) {
    for (let c = 0; c < 3; c++) counts[Math.abs(rgba[i * 4 + c] - Math.round(ref.rgb[i * 3 + c] * 255))]++;
  }
  const total = ref.w * ref.h * 3;
  for (let d = 0, seen = 0; d < 256; d++) if ((seen += counts[d]) >= 0.99 * total) return d;
  return 255;
}

const status = await runChecks([
  [
    "draws the host's picture",
    async () => {
      const ch = await session();
      await streamUntil("the picture", ch, full, async () => (await events()).includes("recovered"));
      const still = readPpm(join(work, "still-1920x1080.ppm"));
      const top = (1080 * 4) / 32; // below the moving band
      // A loaded machine may draw the last picture a while after it decoded it.
      let psnr = 0;
      await until("the picture within 35 dB", async () => (psnr = await psnrOf(still, top)) >= 35).catch(() => {});
      console.log(`picture PSNR ${psnr.toFixed(1)} dB`);
      if (!(psnr >= 35)) throw new Error(`PSNR ${psnr.toFixed(1)} dB below 35`);
      expectEqual((await events()).filter((e) => e.startsWith("size")), ["size 0 1920x1080"], "sizes");
      if (!bridge.acks.some((a) => a.seq === full.length - 1)) throw new Error("the last packet wasn't acknowledged");
    },
  ],
  [
    "a stream that starts mid-GOP draws nothing until the keyframe it asked for",
    async () => {
      const ch = await session();
      const before = bridge.keyframes.length;
      const firstKey = full.findIndex((p, i) => i > 0 && isKey(p));
      await stream(ch, full.slice(1, firstKey));
      const asked = bridge.keyframes.slice(before);
      if (asked.length === 0) throw new Error("no keyframe request");
      // The page spaces its requests 500 ms apart; arrival times here carry the
      // socket's jitter, so only a gap far below that shows a missing limit.
      for (let i = 1; i < asked.length; i++) {
        if (asked[i][0] - asked[i - 1][0] < 250) throw new Error(`keyframe requests ${JSON.stringify(asked)} too close`);
      }
      expectEqual(asked[0][1], { cmd: "keyframe", sid: 1 }, "keyframe command");
      expectEqual(await events(), [], "events before the keyframe");
      await streamUntil("the picture", ch, full.slice(firstKey), async () => (await events()).includes("recovered"));
    },
  ],
  [
    "a keyframe with a new size resizes the canvas",
    async () => {
      const ch = await session();
      // A new decoder drops what the old one hadn't output yet, and a loaded
      // machine's first pictures come late: the first size is seen before the second goes.
      const sizes = async () => (await events()).filter((e) => e.startsWith("size"));
      await streamUntil("the first size", ch, resize.slice(0, RESIZE_AT), async () => (await sizes()).length === 1);
      await streamUntil("both sizes", ch, resize.slice(RESIZE_AT), async () => (await sizes()).length === 2);
      expectEqual(await sizes(), ["size 0 640x360", "size 0 320x240"], "sizes");
      await until("the canvas to take the size", async () =>
        (await page.evaluate(() => document.getElementById("v").getBoundingClientRect().width)) === 320,
      );
    },
  ],
  [
    "codecs it can't decode: h265 is reported, codec byte 3 only acknowledged",
    async () => {
      const ch = await session();
      const before = bridge.keyframes.length;
      const h265 = Buffer.from(full[0]);
      h265[2] = 1;
      bridge.sendPacket(ch, h265);
      await until("undecodable", async () => (await events()).includes("undecodable h265"));
      await until("a keyframe request", () => bridge.keyframes.length > before);
      const odd = Buffer.from(full[0]);
      odd[2] = 3;
      odd.writeUInt32LE(4242, 4);
      bridge.sendPacket(ch, odd);
      await until("the acknowledgement", () => bridge.acks.some((a) => a.seq === 4242));
      expectEqual((await events()).filter((e) => e.startsWith("undecodable")), ["undecodable h265"], "undecodable");
    },
  ],
  [
    "the console opens a session by code and it goes live on the host's hello",
    async () => {
      const connected = new Promise((resolve) => (bridge.onConnect = resolve));
      const opening = page.evaluate(() =>
        window.__QUILLET_PAGE__.openSession(
          "654321",
          { fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: "h264" },
          { pairing: "111111" },
        ),
      );
      const ch = await Promise.race([connected, opening.then(() => connected)]);
      await opening;
      const sent = bridge.connects[bridge.connects.length - 1];
      expectEqual([sent.code, sent.pairing, sent.settings.fps, sent.settings.drawCursor], ["654321", "111111", 30, false], "connect");
      bridge.sendEvent(ch, { type: "hello", hostname: "fake", os: "Linux", platform: "linux", displays: [{ w: 640, h: 360 }], current: 0, shown: [0], codecs: ["h264"] });
      await until("the session to be live", () =>
        page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions.some((s) => s.code === "654321" && s.state === "live")),
      );
      await until("the view command", () => bridge.commands.some((c) => c.cmd === "view"));
      expectEqual(bridge.commands.find((c) => c.cmd === "view").streams, [{ display: 0, maxShort: 0 }], "streams");
    },
  ],
  [
    "high enhancement in twice the area matches the reference, sharper than the browser's scaling",
    async () => {
      const ch = await session();
      // A loaded machine's software decoder and WebGL2 can take long here, and
      // a decoder that falls behind asks for a keyframe again. The stream's
      // last picture is the one the enhancer then draws: decoded, it has a
      // PSNR of 35 dB against its source, an earlier one (another band) 20 dB
      // at most.
      const last = readPpm(join(work, "last-640x360.ppm"));
      await streamUntil("the last picture", ch, small, async () => (await psnrOf(last)) >= 30, 90000);
      // The decoded picture as drawn at its own size.
      const decoded = await shot(640, 360);
      const ref = reference.enhanceReference(reference.fromRgba8(640, 360, decoded.data), 1280, 720, "high");
      // The enhanced picture, on the screen a moment after the canvas took its size.
      let gpu, p99 = 255;
      const enhancedDrawn = (what) =>
        until(what, async () => (p99 = p99Difference((gpu = await shot(1280, 720)).data, ref)) <= 3, 90000).catch(() => {});
      await setLayout({ w: 1280, h: 720 }, "high");
      await until("the enhanced picture", async () => (await canvasWidth()) === 1280, 90000);
      await enhancedDrawn("the enhanced picture drawn");
      console.log(`the worker's enhancement against the reference: 99 % within ${p99} levels`);
      if (p99 > 3) throw new Error(`the 99th percentile of the differences is ${p99} levels`);
      // The browser's high-quality scaling of the same picture, its pixels
      // back as base64: as an array of 3.7 million numbers they took half a
      // minute to cross to the test, minutes on a loaded machine.
      const scaled = Buffer.from(await page.evaluate(async (png) => {
        const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: "image/png" }));
        const canvas = new OffscreenCanvas(1280, 720);
        const ctx = canvas.getContext("2d");
        ctx.imageSmoothingEnabled = true;
        ctx.imageSmoothingQuality = "high";
        ctx.drawImage(bitmap, 0, 0, 1280, 720);
        const pixels = ctx.getImageData(0, 0, 1280, 720).data;
        let text = "";
        for (let at = 0; at < pixels.length; at += 0x8000) text += String.fromCharCode(...pixels.subarray(at, at + 0x8000));
        return btoa(text);
      }, PNG.sync.write(decoded).toString("base64")), "base64");
      const [sharp, soft] = [edgeGradient(gpu.data, ref), edgeGradient(scaled, ref)];
      console.log(`edge gradient: enhanced ${sharp.toFixed(2)}, the browser's scaling ${soft.toFixed(2)}`);
      if (!(sharp > soft)) throw new Error("the enhanced edges rise no faster than the browser's scaling");
      // Beyond the GPU's size the browser scales, and the enhancer stays.
      await setLayout({ w: 9000, h: 5000 }, "high");
      await until("the browser's scaling to 8888 × 5000", async () => (await canvasWidth()) === 8888);
      await setLayout({ w: 1280, h: 720 }, "high");
      await until("the enhanced picture again", async () => (await canvasWidth()) === 1280);
      await enhancedDrawn("the enhanced picture drawn again");
      expectEqual(p99 <= 3, true, "enhanced again after the browser scaled");
    },
  ],
  [
    "the enhancer draws at its own size without its second texture, and returns none beyond the GPU's size",
    async () => {
      const blank = await browser.context.newPage();
      await blank.goto("about:blank");
      const r = await blank.evaluate(async (code) => {
        const script = `${code}
          onmessage = () => {
            const e = new Enhancement.PictureEnhancer();
            const picture = new OffscreenCanvas(640, 360);
            picture.getContext("2d").fillRect(100, 100, 200, 100);
            const bitmap = picture.transferToImageBitmap();
            const own = e.render(bitmap, 640, 360, "high") !== null;
            const mid = [e.midW, e.midH];
            const beyond = e.render(bitmap, 9000, 5000, "high");
            const info = e.gl.getExtension("WEBGL_debug_renderer_info");
            const renderer = e.gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : e.gl.RENDERER);
            postMessage({ own, mid, beyond: beyond === null, maxSize: e.maxSize, renderer });
          };`;
        const worker = new Worker(URL.createObjectURL(new Blob([script], { type: "text/javascript" })));
        const answer = new Promise((resolve, reject) => {
          worker.onmessage = (ev) => resolve(ev.data);
          worker.onerror = (ev) => reject(new Error(ev.message));
        });
        worker.postMessage(null);
        return answer;
      }, enhancerScript());
      await blank.close();
      console.log(`WebGL2 in a worker: ${r.renderer}, largest size ${r.maxSize}`);
      expectEqual([r.own, r.mid, r.beyond], [true, [0, 0], r.maxSize < 9000], "own size, mid, beyond the limit");
    },
  ],
  ["no page error", async () => expectEqual(seen.errors, [], "errors")],
]);

// Without WebGL2 in its workers the browser scales: one log line at the third
// picture, and the pictures go on.
const noGl = await launchBrowser({ viewport: { width: 1920, height: 1080 }, deviceScaleFactor: 1 }, { args: ["--disable-software-rasterizer"] });
await installFakeShell(noGl.context, { lang: "en", answer: (cmd) => (cmd === "console_url" ? bridge.url : null) });
const noGlStatus = await runChecks([
  [
    "without WebGL2 the browser scales, with one log line",
    async () => {
      const p = await noGl.context.newPage();
      const logged = [];
      const follow = (w) => {
        w.on("console", (m) => m.text().includes("picture enhancement") && logged.push(m.text()));
      };
      p.on("worker", follow);
      await p.goto(server.url);
      const connected = new Promise((resolve) => (bridge.onConnect = resolve));
      await p.evaluate(async () => {
        const client = window.__QUILLET_PAGE__.consoleClient;
        await client.whenOpen();
        const canvas = document.createElement("canvas");
        canvas.id = "v";
        canvas.style.cssText = "position:fixed;left:0;top:0;z-index:1000";
        document.body.append(canvas);
        window.__pictures = 0;
        window.__view = client.view(canvas, { cursor() {}, size() {}, undecodable() {}, recovered: () => window.__pictures++, stats() {} });
        window.__view.setLayout(0, { w: 1280, h: 720 }, "high");
        await client.connect("123456", {}, window.__view, () => {}, false);
      });
      const ch = await connected;
      await streamUntil("the browser's scaling", ch, small, async () => (await canvasWidth(p)) === 1280, 60000);
      // The line comes at the third failed picture: a loaded machine's painter
      // skips pictures that a newer one overtook, so the stream goes on until then.
      await until("the log line", async () => logged.length > 0 || (await stream(ch, small), false), 60000);
      await sleep(500);
      expectEqual(logged.map((l) => l.split(" Error")[0]), ["picture enhancement unavailable, using the browser's scaling"], "log lines");
    },
  ],
]);
await noGl.close();

await browser.close();
bridge.close();
server.stop();
rmSync(work, { recursive: true, force: true });
void shell;
process.exit(status || noGlStatus);

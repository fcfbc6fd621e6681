// The console page's sound and microphone in headless Chromium, fed by a fake
// bridge: the host's Opus tone plays through the sound worklet (read by an
// analyser the init script attaches), its clock reaches the page, and the
// fake microphone's tone comes back as MicFrames that decode to it.
//   node e2e/audio.e2e.mjs ASSET_DUMP ASSET_SERVER_PY OPUS_PACKETS
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { analyserPeak, launchAudioBrowser, nearTone, writeWav } from "./audio-probe.mjs";
import { expectEqual, runChecks, sleep, startPageServer, until, watchPage } from "./browser.mjs";
import { readPackets, startFakeBridge } from "./fake-bridge.mjs";
import { installFakeShell } from "./shell-fake.mjs";

const [assetDump, assetServer, opusPackets] = process.argv.slice(2);
const work = mkdtempSync(join(tmpdir(), "quillet-audio-"));
execFileSync(assetDump, [join(work, "pages")]);
execFileSync(opusPackets, [join(work, "tone"), "--hz", "1000", "--packets", "300"]);
const tone = readPackets(readFileSync(join(work, "tone")));

const wav = join(work, "mic.wav");
writeWav(wav, 440, 4);

const server = await startPageServer("/usr/bin/python3", [assetServer, join(work, "pages")]);
const bridge = await startFakeBridge();
const browser = await launchAudioBrowser({ viewport: { width: 800, height: 600 } }, wav);
await installFakeShell(browser.context, {
  lang: "en",
  answer: (cmd) => (cmd === "console_url" ? bridge.url : null),
});
const page = await browser.context.newPage();
const seen = await watchPage(page);
if (process.env.QUILLET_E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
await page.goto(server.url);


/** Streams packets in real time from `from`, without waiting for the sends. */
function stream(ch, packets) {
  const start = Date.now();
  let i = 0;
  let stop = false;
  const done = (async () => {
    while (!stop && i < packets.length) {
      while (i < packets.length && (i * 20 <= Date.now() - start)) bridge.sendPacket(ch, packets[i++]);
      await sleep(5);
    }
  })();
  return { done, stop: () => (stop = true) };
}

const CODE = "654321";
const session = (fn, arg) =>
  page.evaluate(
    ([body, a]) => {
      const s = window.__QUILLET_PAGE__.store.get().sessions.find((x) => x.code === "654321");
      return new Function("s", "a", body)(s, a);
    },
    [fn, arg],
  );

let ch = null;
const status = await runChecks([
  [
    "a live session turns its sound on",
    async () => {
      await page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.whenOpen());
      const connected = new Promise((resolve) => (bridge.onConnect = resolve));
      const opening = page.evaluate(
        (code) =>
          window.__QUILLET_PAGE__.openSession(code, { fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: "h264" }),
        CODE,
      );
      ch = await Promise.race([connected, opening.then(() => connected), sleep(30000).then(() => Promise.reject(new Error("no connect")))]);
      await opening;
      bridge.sendEvent(ch, { type: "hello", hostname: "fake", os: "Linux", platform: "linux", displays: [{ w: 640, h: 360 }], current: 0, shown: [0], codecs: ["h264"] });
      await until("the sound command", () => bridge.commands.some((c) => c.cmd === "audio" && c.enabled === true));
      await until("the sound worklet", () => page.evaluate(() => window.__audio.nodes.length === 1));
    },
  ],
  [
    "the host's 1 kHz tone plays, and the clock follows it about ten times a second",
    async () => {
      const s = stream(ch, tone);
      await sleep(1500);
      const peak = await analyserPeak(page);
      const recent = await page.evaluate(() => {
        const clocks = window.__audio.clocks;
        const last = clocks.at(-1)?.at ?? 0;
        return clocks.filter((c) => c.at > last - 1000);
      });
      const result = { ...peak, recent };
      s.stop();
      await s.done;
      console.log(`peak ${result.hz.toFixed(0)} Hz at ${result.db.toFixed(1)} dB; ${result.recent.length} clock samples in the last second`);
      if (!nearTone(result, 1000)) throw new Error(`the peak is at ${result.hz} Hz`);
      if (!(result.db > -40)) throw new Error(`the tone is too quiet: ${result.db} dB`);
      if (result.recent.length < 5 || result.recent.length > 13) throw new Error(`${result.recent.length} clock samples a second`);
      const rising = result.recent.every((c, i) => i === 0 || c.hostUs > result.recent[i - 1].hostUs);
      if (!rising) throw new Error("the clock's host time doesn't rise");
    },
  ],
  [
    "the fake microphone reaches the bridge as MicFrames of its 440 Hz tone",
    async () => {
      await session("s.setMicEnabled(true)");
      bridge.sendEvent(ch, { type: "mic", state: "ready", detail: null });
      await until("the microphone command", () => bridge.commands.some((c) => c.cmd === "mic" && c.enabled === true));
      await until("a second of MicFrames", () => bridge.micFrames.length >= 60);
      const frames = bridge.micFrames.slice(0, 60);
      expectEqual(frames.every((f) => f.sid === 1 && f.packet[0] === 3 && f.packet[3] === 24), true, "sid and header");
      expectEqual(frames.map((f) => f.packet[1]), [1, ...new Array(59).fill(0)], "start flags");
      const seqs = frames.map((f) => f.packet.readUInt32LE(4));
      expectEqual(seqs, seqs.map((_, i) => seqs[0] + i), "sequence numbers");
      const times = frames.map((f) => Number(f.packet.readBigUInt64LE(16)));
      // The encoder's timestamps may round a microsecond either way.
      const gaps = times.slice(1).map((t, i) => t - times[i]);
      if (!gaps.every((g) => Math.abs(g - 20000) <= 1)) throw new Error(`capture time steps ${gaps}`);
      const opus = frames.map((f) => [...f.packet.subarray(24)]);
      const hz = await page.evaluate(async (packets) => {
        const samples = [];
        const decoder = new AudioDecoder({
          output: (d) => {
            const plane = new Float32Array(d.numberOfFrames);
            d.copyTo(plane, { planeIndex: 0, format: "f32-planar" });
            samples.push(...plane);
            d.close();
          },
          error: () => {},
        });
        decoder.configure({ codec: "opus", sampleRate: 48000, numberOfChannels: 1 });
        packets.forEach((p, i) => decoder.decode(new EncodedAudioChunk({ type: "key", timestamp: i * 20000, data: new Uint8Array(p) })));
        await decoder.flush();
        // The typical period after the first 300 ms, when gain control has
        // settled: from rises through a quarter of the peak, so that a
        // moment of near silence (a loaded machine's capture may skip) adds
        // no crossings of its noise.
        const tail = samples.slice(14400);
        const edge = tail.reduce((m, v) => Math.max(m, Math.abs(v)), 0) / 4;
        const rises = [];
        let low = false;
        for (let i = 0; i < tail.length; i++) {
          if (tail[i] < -edge) {
            low = true;
          } else if (low && tail[i] > edge) {
            rises.push(i);
            low = false;
          }
        }
        const periods = rises.slice(1).map((r, i) => r - rises[i]).sort((a, b) => a - b);
        if (periods.length === 0) return 0;
        const median = periods[periods.length >> 1];
        const typical = periods.filter((p) => Math.abs(p - median) <= 0.2 * median);
        return 48000 / (typical.reduce((a, b) => a + b, 0) / typical.length);
      }, opus);
      console.log(`microphone tone ${hz.toFixed(1)} Hz`);
      if (Math.abs(hz - 440) > 5) throw new Error(`the microphone's tone is at ${hz} Hz`);
    },
  ],
  [
    "sound and microphone off leave no worklet running",
    async () => {
      await session("s.setMicEnabled(false); s.setAudioEnabled(false)");
      await until("the sound off command", () => bridge.commands.some((c) => c.cmd === "audio" && c.enabled === false));
      await until("both worklet nodes disconnected", () =>
        page.evaluate(() => window.__audio.gone.includes("quillet-audio") && window.__audio.gone.includes("quillet-mic")),
      );
      expectEqual(await page.evaluate(() => [window.__audio.nodes.length, window.__audio.mics.length]), [1, 1], "nodes made");
      const before = bridge.micFrames.length;
      await sleep(300);
      if (bridge.micFrames.length > before + 2) throw new Error("MicFrames still flow");
    },
  ],
  [
    "a microphone stopped while it starts leaves no node, no open context and no live track",
    async () => {
      const left = await page.evaluate(async () => {
        const s = window.__QUILLET_PAGE__.store.get().sessions[0];
        const mic = s.env.mic;
        const before = [window.__audio.mics.length, window.__audio.streams.length];
        const starting = mic.start();
        mic.stop();
        await starting;
        // The permission's answer comes after the stop: let it land.
        for (let i = 0; i < 100 && window.__audio.streams.length === before[1]; i++) await new Promise((r) => setTimeout(r, 20));
        return {
          node: mic.node,
          asked: window.__audio.streams.length - before[1],
          nodes: window.__audio.mics.length - before[0],
          live: window.__audio.streams.flatMap((st) => st.getTracks()).filter((t) => t.readyState === "live").length,
          open: window.__audio.contexts.filter((c, i) => i > 0 && c.state !== "closed").length,
        };
      });
      expectEqual(left, { node: null, asked: 1, nodes: 0, live: 0, open: 0 }, "what is left");
    },
  ],
  ["no page error", async () => expectEqual(seen.errors, [], "errors")],
]);

await browser.close();
bridge.close();
server.stop();
rmSync(work, { recursive: true, force: true });
process.exit(status);

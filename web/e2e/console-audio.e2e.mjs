// The console page's sound and microphone against the real programs: the
// host captures a PulseAudio daemon playing 1 kHz, which the page's sound
// worklet plays (read by the probe's analyser) until sound is turned off; the
// page's fake microphone plays 440 Hz, which comes out of the host's virtual
// microphone on that daemon.
//   console_stack.py … --pulse -- node e2e/console-audio.e2e.mjs
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { analyserPeak, launchAudioBrowser, nearTone, writeWav } from "./audio-probe.mjs";
import { expectEqual, runChecks, until, watchPage } from "./browser.mjs";
import { installFakeShell } from "./shell-fake.mjs";
import { openStackSession } from "./stack-session.mjs";

const env = process.env;
const work = mkdtempSync(join(tmpdir(), "quillet-console-audio-"));
const wav = join(work, "mic.wav");
writeWav(wav, 440, 4);

const browser = await launchAudioBrowser({ viewport: { width: 800, height: 600 }, deviceScaleFactor: 1 }, wav);
await installFakeShell(browser.context, {
  lang: "en",
  answer: (cmd) => (cmd === "console_url" ? readFileSync(env.QUILLET_STACK_URL_FILE, "utf8").trim() : null),
});
const page = await browser.context.newPage();
const seen = await watchPage(page);
if (env.QUILLET_E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
await page.goto(env.QUILLET_STACK_PAGE);

const session = (body) =>
  page.evaluate((b) => new Function("s", b)(window.__QUILLET_PAGE__.store.get().sessions[0]), body);

/** Records the host's virtual microphone (2 s) until `ok` or the bound; the last recording. */
async function micTone(ok, limit = 40000) {
  const end = Date.now() + limit;
  for (;;) {
    const r = await fetch(`${env.QUILLET_STACK}/mic/tone`);
    if (!r.ok) throw new Error(`/mic/tone: ${await r.text()}`);
    const tone = await r.json();
    if (ok(tone) || Date.now() > end) return tone;
  }
}

const status = await runChecks([
  [
    "a session plays the host's 1 kHz tone",
    async () => {
      // The program reaches the relay after the page reaches the program.
      await openStackSession(page, { fps: 15, bitrateKbps: 1000, maxShort: 360, adaptive: true, codec: "h264" });
      await until("the session live", () => session("return s?.state === 'live'")).catch(async (e) => {
        const draft = await page.evaluate(() => window.__QUILLET_PAGE__.store.get().draft);
        throw new Error(`${e.message}; the form: ${JSON.stringify(draft)}`);
      });
      // The analyser reads silence until the host's packets fill the buffer.
      let last = null;
      const peak = await until("the tone in the sound worklet's output", async () => {
        const p = (last = await analyserPeak(page));
        return p && nearTone(p, 1000) && p.db > -40 && p;
      }).catch((e) => {
        throw new Error(`${e.message}; the last peak: ${JSON.stringify(last)}`);
      });
      console.log(`peak ${peak.hz.toFixed(0)} Hz at ${peak.db.toFixed(1)} dB`);
      expectEqual(await page.evaluate(() => window.__audio.nodes.length), 1, "sound nodes");
    },
  ],
  [
    "sound off takes the sound worklet away",
    async () => {
      await session("s.setAudioEnabled(false)");
      await until("the sound node gone", () => page.evaluate(() => window.__audio.gone.includes("quillet-audio")));
      expectEqual(await session("return s.audioOn"), false, "sound on");
    },
  ],
  [
    "the page's microphone comes out of the host's virtual microphone",
    async () => {
      await until("the host's microphone state", () => session("return s.micState !== null"));
      await session("s.setMicEnabled(true)");
      await until("the page capturing", () => session("return s.micCapturing && s.micState === 'ready'"));
      const tone = await micTone((t) => Math.abs(t.hz - 440) <= 5 && t.dbfs > -40);
      console.log(`host's microphone ${tone.hz.toFixed(1)} Hz at ${tone.dbfs.toFixed(1)} dBFS`);
      if (Math.abs(tone.hz - 440) > 5 || !(tone.dbfs > -40)) {
        throw new Error(`the host's microphone gave ${tone.hz.toFixed(1)} Hz at ${tone.dbfs.toFixed(1)} dBFS`);
      }
      await session("s.setMicEnabled(false)");
      await until("the microphone node gone", () => page.evaluate(() => window.__audio.gone.includes("quillet-mic")));
    },
  ],
  ["no page error", async () => expectEqual(seen.errors, [], "errors")],
]);

await browser.close();
rmSync(work, { recursive: true, force: true });
process.exit(status);

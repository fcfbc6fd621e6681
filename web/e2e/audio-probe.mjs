// What the sound tests share: a browser that plays muted, without a sound
// server, with a fake microphone reading a WAV file; an init script that
// records every worklet node and hangs an analyser on the sound node; and
// the analyser's loudest frequency.
import { writeFileSync } from "node:fs";
import { launchBrowser } from "./browser.mjs";

/** `seconds` of a mono tone at `hz`, 16-bit at 48 kHz, for the fake microphone. */
export function writeWav(path, hz, seconds) {
  const n = 48000 * seconds;
  const b = Buffer.alloc(44 + n * 2);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(48000, 24);
  b.writeUInt32LE(96000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * hz * i) / 48000)), 44 + i * 2);
  writeFileSync(path, b);
}

/**
 * Headless Chromium whose fake microphone plays `wav`. No sound server: a
 * browser that played into the one a host captures would send the host its
 * own sound back.
 */
export async function launchAudioBrowser(options, wav) {
  const env = { ...process.env };
  delete env.PULSE_SERVER;
  const browser = await launchBrowser(
    { ...options, env },
    {
      args: [
        "--mute-audio",
        "--autoplay-policy=no-user-gesture-required",
        "--use-fake-ui-for-media-stream",
        "--use-fake-device-for-media-stream",
        `--use-file-for-fake-audio-capture=${wav}`,
      ],
    },
  );
  // The test's only look inside: every worklet node is recorded, and the
  // sound node also feeds an analyser and has its clock messages kept.
  await browser.context.addInitScript(() => {
    const Node = window.AudioWorkletNode;
    const seen = (window.__audio = { nodes: [], mics: [], clocks: [], analyser: null, gone: [], streams: [], contexts: [] });
    const gum = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getUserMedia = async (c) => {
      const stream = await gum(c);
      seen.streams.push(stream);
      return stream;
    };
    const Context = window.AudioContext;
    window.AudioContext = class extends Context {
      constructor(options) {
        super(options);
        seen.contexts.push(this);
      }
    };
    window.AudioWorkletNode = class extends Node {
      constructor(ctx, name, options) {
        super(ctx, name, options);
        if (name === "quillet-audio") {
          const analyser = ctx.createAnalyser();
          analyser.fftSize = 4096;
          analyser.smoothingTimeConstant = 0;
          this.connect(analyser);
          seen.analyser = analyser;
          seen.nodes.push(this);
          this.port.addEventListener("message", (e) => {
            if (e.data?.type === "clock") seen.clocks.push({ hostUs: e.data.hostUs, at: performance.now() });
          });
        } else if (name === "quillet-mic") {
          seen.mics.push(this);
        }
        this.name = name;
      }
      disconnect(...args) {
        seen.gone.push(this.name);
        return super.disconnect(...args);
      }
    };
  });
  return browser;
}

/**
 * The sound node's loudest frequency over the last second: {hz, db, bin}, or
 * null without a node. The power is averaged over ten looks 100 ms apart: one
 * look takes 85 ms, and a moment's gap in it (a loaded machine's) moves its
 * peak a bin.
 */
export function analyserPeak(page) {
  return page.evaluate(async () => {
    const a = window.__audio.analyser;
    if (!a) return null;
    const bins = new Float32Array(a.frequencyBinCount);
    const power = new Float64Array(a.frequencyBinCount);
    for (let look = 0; look < 10; look++) {
      if (look > 0) await new Promise((r) => setTimeout(r, 100));
      a.getFloatFrequencyData(bins);
      for (let i = 0; i < bins.length; i++) power[i] += 10 ** (bins[i] / 10) / 10;
    }
    let best = 0;
    for (let i = 1; i < power.length; i++) if (power[i] > power[best]) best = i;
    const bin = a.context.sampleRate / a.fftSize;
    return { hz: best * bin, db: 10 * Math.log10(power[best]), bin };
  });
}

/**
 * Whether a peak from analyserPeak is a tone of `hz`: the jitter buffer
 * plays up to 1 % slow or 2 % fast while it settles, and the peak is the
 * nearest bin.
 */
export function nearTone(peak, hz) {
  return peak.hz >= 0.99 * hz - peak.bin / 2 && peak.hz <= 1.02 * hz + peak.bin / 2;
}

// The audio rendering thread's work, timed in Node's V8: the jitter buffer's
// pull of one 128-frame stereo quantum and push of one decoded 20 ms packet,
// and the microphone worklet's resampling of one 128-sample block.
import { JitterBuffer } from "../../src/console/audio/jitter-buffer";
import { MicResampler } from "../../src/console/audio/mic-resampler";

const QUANTUM = 128;

function perCall(label: string, calls: number, body: () => void): number {
  for (let i = 0; i < Math.min(calls, 2000); i++) body();
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) body();
  const us = Number(process.hrtime.bigint() - start) / 1000 / calls;
  console.log(`${label.padEnd(44)} ${us.toFixed(3)} µs`);
  return us;
}

export function run(): void {
  const quantumUs = (QUANTUM / 48000) * 1e6;
  const tone = (hz: number) => Float32Array.from({ length: 960 }, (_, i) => Math.sin((2 * Math.PI * hz * i) / 48000));
  const planes = [tone(1000), tone(1000)];

  // Pull at the trimmed rate: the buffer sits above its goal, so every quantum
  // interpolates at a fractional step.
  const jb = new JitterBuffer(48000, 48000);
  const out = [new Float32Array(QUANTUM), new Float32Array(QUANTUM)];
  let host = 0;
  const feed = () => {
    while (jb.buffered < 120 * 48) jb.push(planes, false, (host += 20000), host / 1000 + 5);
  };
  feed();
  const pull = perCall("JitterBuffer.pull, 128 stereo frames", 200000, () => {
    feed();
    jb.pull(out, QUANTUM);
  });

  const pushJb = new JitterBuffer(48000, 48000);
  let t = 0;
  perCall("JitterBuffer.push, 960 stereo frames", 100000, () => {
    pushJb.push(planes, false, (t += 20000), t / 1000);
    pushJb.r = pushJb.w;
  });

  const block = [Float32Array.from({ length: QUANTUM }, (_, i) => Math.sin(i / 7))];
  const mic = new MicResampler(44100, () => {});
  const micUs = perCall("mic resampler, 128 samples at 44.1 kHz", 200000, () => mic.process(block));
  const mic48 = new MicResampler(48000, () => {});
  perCall("mic resampler, 128 samples at 48 kHz", 200000, () => mic48.process(block));

  console.log(`quantum ${quantumUs.toFixed(0)} µs: pull ${((pull / quantumUs) * 100).toFixed(3)} %, mic ${((micUs / quantumUs) * 100).toFixed(3)} % (aim: at most 1 % each)`);
}

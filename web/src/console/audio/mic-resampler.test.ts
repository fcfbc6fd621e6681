import { describe, expect, it } from "vitest";
import { MIC_FRAME, MicResampler } from "./mic-resampler";

function run(rate: number, seconds: number, channels: (i: number) => number[]) {
  const frames: Float32Array[] = [];
  const r = new MicResampler(rate, (f) => frames.push(f));
  const total = rate * seconds;
  for (let at = 0; at < total; at += 128) {
    const block = Array.from({ length: channels(0).length }, () => new Float32Array(128));
    for (let i = 0; i < 128; i++) channels(at + i).forEach((v, k) => (block[k]![i] = v));
    r.process(block);
  }
  return { frames, r };
}

describe("MicResampler", () => {
  it.each([44100, 48000, 16000, 96000])("emits 48000 samples a second from %i Hz", (rate) => {
    const { frames, r } = run(rate, 2, (i) => [Math.sin(i / 10)]);
    const input = Math.ceil((rate * 2) / 128) * 128;
    const emitted = frames.length * MIC_FRAME + r.n;
    // The last input samples wait for their successor to interpolate.
    expect(Math.abs(emitted - (input * 48000) / rate)).toBeLessThanOrEqual(Math.ceil(48000 / rate));
    expect(frames.every((f) => f.length === MIC_FRAME)).toBe(true);
    expect(new Set(frames.map((f) => f.buffer)).size).toBe(frames.length);
  });

  it("passes the mono mix through unchanged at 48 kHz", () => {
    const { frames } = run(48000, 0.05, (i) => [i / 1000, -i / 2000, i / 500]);
    expect(frames).toHaveLength(2);
    const expected = Float32Array.from({ length: 1920 }, (_, i) => (Math.fround(i / 1000) + Math.fround(-i / 2000) + Math.fround(i / 500)) / 3);
    expect([...frames[0]!, ...frames[1]!]).toEqual([...expected]);
  });

  it("interpolates between input samples at 44.1 kHz", () => {
    const { frames } = run(44100, 0.05, (i) => [i]);
    const f = frames[0]!;
    expect(f[0]).toBe(0);
    expect(f[480]).toBeCloseTo(480 * (44100 / 48000), 3);
  });

  it("does nothing without input channels and drops a partial frame on restart", () => {
    const frames: Float32Array[] = [];
    const r = new MicResampler(48000, (f) => frames.push(f));
    r.process([]);
    r.process([new Float32Array(500)]);
    r.restart();
    r.process([new Float32Array(500)]);
    expect(frames).toHaveLength(0);
    expect(r.n).toBe(500);
  });
});

import { describe, expect, it } from "vitest";
import { JitterBuffer } from "./jitter-buffer";

const Q = 128;
const PACKET = 960;

function plane(frames: number, value = 0.5): Float32Array {
  return new Float32Array(frames).fill(value);
}

function quantum(jb: JitterBuffer, channels = 2): Float32Array[] {
  const out = Array.from({ length: channels }, () => new Float32Array(Q));
  jb.pull(out, Q);
  return out;
}

/** Pushes `ms` of sound as 20 ms packets without host times. */
function fill(jb: JitterBuffer, ms: number, value = 0.5): void {
  for (let i = 0; i < ms / 20; i++) jb.push([plane(PACKET, value)], false, null, null);
}

/** A buffer that has started playing and is past its fade-in. */
function playing(target = 60): JitterBuffer {
  const jb = new JitterBuffer(48000, 48000);
  fill(jb, target);
  quantum(jb);
  return jb;
}

describe("JitterBuffer output", () => {
  it("plays a mono plane on both channels and copies the last channel to extra outputs", () => {
    const jb = playing();
    const [l, r, third] = quantum(jb, 3);
    expect(l![Q - 1]).toBeCloseTo(0.5);
    expect(r![Q - 1]).toBeCloseTo(0.5);
    expect(third![Q - 1]).toBeCloseTo(0.5);
  });

  it("keeps stereo channels apart", () => {
    const jb = new JitterBuffer(48000, 48000);
    for (let i = 0; i < 3; i++) jb.push([plane(PACKET, 0.25), plane(PACKET, -0.25)], false, null, null);
    quantum(jb);
    const [l, r] = quantum(jb);
    expect(l![Q - 1]).toBeCloseTo(0.25);
    expect(r![Q - 1]).toBeCloseTo(-0.25);
  });

  it("is silent until the goal is buffered, then fades in over 3 ms from a silent first sample", () => {
    const jb = new JitterBuffer(48000, 48000);
    fill(jb, 40);
    expect(quantum(jb)[0]!.every((s) => s === 0)).toBe(true);
    expect(jb.playing).toBe(false);
    fill(jb, 20);
    const [l] = quantum(jb);
    expect(jb.playing).toBe(true);
    expect(l![0]).toBe(0);
    expect(l![72]).toBeCloseTo(0.25);
    expect(l![144 - Q] ?? 0).toBeLessThan(0.5);
    const [next] = quantum(jb);
    expect(next![144 - Q]).toBeCloseTo(0.5);
    expect(next![143 - Q]).toBeLessThan(0.5);
  });

  it("at 44.1 kHz counts the target in 48 kHz frames and reads 48000/44100 per frame", () => {
    const jb = new JitterBuffer(48000, 44100);
    expect(jb.target).toBe(60 * 48);
    expect(jb.baseStep).toBeCloseTo(48000 / 44100);
    fill(jb, 60);
    const before = jb.r;
    quantum(jb);
    expect(jb.r - before).toBeCloseTo((Q * 48000) / 44100, 6);
  });

  it("runs dry into silence and counts an underrun only for a packet that doesn't start a stream", () => {
    for (const [start, target, underruns] of [
      [true, 60, 0],
      [false, 80, 1],
    ] as const) {
      const jb = playing();
      for (let i = 0; i < 30; i++) quantum(jb);
      expect(jb.starved).toBe(true);
      expect(jb.playing).toBe(false);
      jb.push([plane(PACKET)], start, null, null);
      expect(jb.stats()).toMatchObject({ targetMs: target, underruns });
    }
  });

  it("skips down to exactly the goal when far too much is buffered, and fades in again", () => {
    const jb = new JitterBuffer(48000, 48000);
    jb.setExtraMs(40);
    fill(jb, 100);
    quantum(jb);
    fill(jb, 160);
    const before = jb.buffered;
    expect(before).toBeGreaterThan(250 * 48);
    jb.push([plane(PACKET)], false, null, null);
    const w = jb.w;
    const [l] = quantum(jb);
    expect(jb.skips).toBe(1);
    expect(jb.r).toBeGreaterThanOrEqual(w - 100 * 48);
    expect(l![0]).toBe(0);
    expect(jb.fade).toBe(Q);
  });

  it("loses the oldest frames on overflow and keeps only the tail of an overlong packet", () => {
    const jb = new JitterBuffer(48000, 48000);
    jb.push([plane(jb.cap - 100, 0.1)], false, null, null);
    jb.push([plane(200, 0.9)], false, null, null);
    expect(jb.buffered).toBe(jb.cap - 2);
    expect(jb.r).toBe(102);

    const long = new JitterBuffer(48000, 48000);
    const p = plane(long.cap + 10, 0.1);
    p.fill(0.9, 12);
    long.push([p], false, 1_000_000, null);
    expect(long.w).toBe(long.cap - 2);
    expect(long.ring[0]![0]).toBeCloseTo(0.9);
    expect(long.anchors[0]!.hostUs).toBeCloseTo(1_000_000 + (12 / 48) * 1000);
  });

  it("ignores empty packets", () => {
    const jb = new JitterBuffer(48000, 48000);
    jb.push([], false, 1, 1);
    jb.push([new Float32Array(0)], false, 1, 1);
    expect(jb.w).toBe(0);
    expect(jb.anchors).toEqual([]);
  });
});

describe("JitterBuffer lateness and adaptation", () => {
  // Arrivals 20 ms + g apart, where the baseline forgets 1 % of g: the
  // lateness is exactly `above`.
  it.each([
    { above: 100, target: 130, rebased: false },
    { above: 280, target: 60, rebased: true },
    { above: -5, target: 60, rebased: true },
  ])("a packet $above ms late gives target $target ms", ({ above, target, rebased }) => {
    const jb = new JitterBuffer(48000, 48000);
    const arrival = 50 + (above + 20) / 0.99;
    jb.push([plane(PACKET)], true, 0, 50);
    jb.push([plane(PACKET)], false, 20_000, arrival);
    expect(jb.stats().targetMs).toBeCloseTo(target, 9);
    if (rebased) expect(jb.lateBase).toBeCloseTo(arrival - 20, 9);
    else expect(jb.lateNow).toBeCloseTo(above, 9);
  });

  it("caps the target at 400 ms", () => {
    const jb = new JitterBuffer(48000, 48000);
    jb.push([plane(PACKET)], true, 0, 0);
    jb.push([plane(PACKET)], false, 20_000, 20 + 240);
    jb.starved = true;
    for (let i = 0; i < 20; i++) {
      jb.starved = true;
      jb.push([plane(PACKET)], false, null, null);
    }
    expect(jb.stats().targetMs).toBe(400);
  });

  it("lowers the target 5 ms per quiet window after 20 s without an underrun, never below the floor", () => {
    const jb = new JitterBuffer(48000, 48000);
    jb.push([plane(PACKET)], true, 0, 0);
    jb.push([plane(PACKET)], false, 20_000, 60 / 0.99);
    expect(jb.stats().targetMs).toBeCloseTo(70, 9);
    jb.target = 70 * 48;
    const windows: number[] = [];
    // Keep about 100 ms buffered so the window's lowest stays well above 25 ms.
    for (let q = 0; q < 375 * 80; q++) {
      while (jb.buffered < 100 * 48) jb.push([plane(PACKET)], false, null, null);
      const left = jb.windowLeft;
      quantum(jb);
      if (jb.windowLeft > left) windows.push(jb.stats().targetMs);
    }
    // No fall before 20 s of calm; the lateness of 40 ms holds a 70 ms floor
    // for 30 windows, then the floor is 40 ms.
    expect(windows.slice(0, 31).every((t) => t === 70)).toBe(true);
    expect(windows.at(-1)).toBe(40);
    const falls = windows.slice(1).map((t, i) => windows[i]! - t);
    expect(falls.every((d) => d === 0 || d === 5)).toBe(true);
  });
});

describe("JitterBuffer extra delay and clock", () => {
  it("fades out the next quantum and refills to target + extra on a rise above 60 ms", () => {
    const jb = playing();
    quantum(jb);
    jb.setExtraMs(100);
    expect(jb.rebuffer).toBe(true);
    expect(jb.clock()).toBeNull();
    const [l] = quantum(jb);
    expect(l![0]).toBeCloseTo(0.5);
    expect(l![Q - 1]).toBeLessThan(0.01);
    expect(jb.playing).toBe(false);
    expect(jb.starved).toBe(false);
    fill(jb, 100);
    const [silent] = quantum(jb);
    expect(jb.playing).toBe(jb.buffered >= jb.goal);
    expect(jb.goal).toBe(160 * 48);
    if (!jb.playing) expect(silent!.every((s) => s === 0)).toBe(true);
  });

  it("absorbs a rise of 50 ms by playing at most 1 % slower", () => {
    const jb = playing();
    jb.setExtraMs(50);
    expect(jb.rebuffer).toBe(false);
    const steps = new Set<number>();
    for (let q = 0; q < 200; q++) {
      if (jb.buffered < 60 * 48) fill(jb, 20);
      const r = jb.r;
      quantum(jb);
      expect(jb.playing).toBe(true);
      steps.add(Math.round(((jb.r - r) / Q) * 1e4) / 1e4);
    }
    expect(Math.min(...steps)).toBe(0.99);
    expect(Math.max(...steps)).toBeLessThanOrEqual(1);
  });

  it("gives no clock before an anchor is read, then the host time of the read position", () => {
    const jb = new JitterBuffer(48000, 48000);
    fill(jb, 40);
    jb.push([plane(PACKET)], false, 5_000_000, null);
    quantum(jb);
    expect(jb.clock()).toBeNull();
    while (jb.r < 40 * 48 + 100) quantum(jb);
    const c = jb.clock()!;
    expect(c.hostUs).toBeCloseTo(5_000_000 + ((jb.r - 40 * 48) / 48) * 1000, 3);
    expect(c.appliedMs).toBe(0);
  });

  it("reset empties the buffer and restores the start target, keeping extra and counters", () => {
    const jb = playing();
    jb.setExtraMs(30);
    jb.skips = 2;
    jb.target = 200 * 48;
    jb.reset();
    expect(jb.stats()).toEqual({ bufferedMs: 0, targetMs: 60, extraMs: 30, underruns: 0, skips: 2 });
    expect(jb.playing).toBe(false);
    expect(jb.anchors).toEqual([]);
    expect(jb.lateBase).toBeNull();
  });
});

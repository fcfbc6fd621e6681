import { describe, expect, it } from "vitest";
import { percentile, ViewSync } from "./av-sync";

// Pictures whose offset is `behind` ms above the sound's.
function feed(sync: ViewSync, from: number, n: number, behind: number) {
  for (let i = 0; i < n; i++) {
    const now = from + i * 10;
    // off = now + decodeAvg + 8 − capture; the sound's base is 0.
    sync.onVideo((now + 8 - behind) * 1000, now, 0);
  }
}

function synced(): ViewSync {
  const s = new ViewSync();
  s.enabled = true;
  s.onAudioClock(1_000_000, 1000, 0); // audio offset 0
  return s;
}

describe("AvSync", () => {
  it("holds the sound back 45 ms for pictures 40 ms behind once 10 samples exist, then waits 2 s", () => {
    const s = synced();
    feed(s, 10_000, 9, 40);
    expect(s.update(10_100)).toBeNull();
    feed(s, 10_090, 1, 40);
    expect(s.update(10_100)).toBe(45);
    feed(s, 10_100, 10, 100);
    expect(s.update(11_000)).toBeNull();
    expect(s.update(12_100)).toBe(105);
  });

  it.each([
    [15, null],
    [60, null],
    [61, 66],
    [10, 15],
    [0, 0],
  ])("at 45, a need of %i gives %j", (need, want) => {
    const s = synced();
    feed(s, 10_000, 10, 40);
    expect(s.update(10_100)).toBe(45);
    s.reset();
    s.onAudioClock(1_000_000, 1000, 0);
    feed(s, 20_000, 10, need);
    expect(s.update(20_100)).toBe(want);
  });

  it("replaces the audio offset when a sample is more than 40 ms off, else moves a tenth", () => {
    const s = synced();
    s.onAudioClock(1_000_000, 1020, 0);
    feed(s, 5000, 1, 0);
    expect(s.stats().skewMs).toBeCloseTo(2);
    s.onAudioClock(1_000_000, 1050, 0);
    expect(s.stats().skewMs).toBeCloseTo(50);
  });

  it("reports the sound behind the picture as a positive skew", () => {
    const s = synced();
    s.onAudioClock(1_000_000, 1030, 0);
    feed(s, 5000, 5, 0);
    expect(s.stats().skewMs).toBeGreaterThan(0);
    const t = synced();
    feed(t, 5000, 5, 30);
    expect(t.stats().skewMs).toBeLessThan(0);
  });

  it("takes the percentile at floor(n × q)", () => {
    expect(percentile([5, 1, 4, 2, 3], 0.9)).toBe(5);
    expect(percentile([5, 1, 4, 2, 3], 0.5)).toBe(3);
    expect(percentile([1, 2, 3, 4], 1)).toBe(4);
  });
});

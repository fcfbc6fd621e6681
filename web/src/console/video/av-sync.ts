// Times pictures against the sound of one view: pictures may wait for their
// sound, and the sound is held back when the pictures can't catch up.
import type { SyncStats } from "../worker/messages";
import type { AvSync } from "./video-stream";

const SAMPLE_AGE_MS = 3000;
const MAX_SAMPLES = 600;
const MAX_WAIT_MS = 500;
const UPDATE_EVERY_MS = 2000;
const MIN_SAMPLES = 10;
/** Time to show a decoded picture, beside its decode time. */
const SHOW_MS = 8;

/** Element q of the sorted list: index floor(n × q), at most n − 1. */
export function percentile(values: number[], q: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))]!;
}

export class ViewSync implements AvSync {
  enabled = false;
  extraMs = 0;
  private audio: number | null = null;
  private audioBase: number | null = null;
  private samples: { at: number; off: number }[] = [];
  private lastUpdate = -Infinity;
  private delayAvg = 0;

  onAudioClock(hostUs: number, t: number, appliedMs: number): void {
    const r = t - hostUs / 1000;
    if (this.audio === null || Math.abs(this.audio - r) > 40) this.audio = r;
    else this.audio += 0.1 * (r - this.audio);
    this.audioBase = this.audio - appliedMs;
  }

  /** The time at which to decode a picture captured at `captureUs`. */
  onVideo(captureUs: number, now: number, decodeAvg: number): number {
    const c = captureUs / 1000;
    this.samples.push({ at: now, off: now + decodeAvg + SHOW_MS - c });
    while (this.samples.length > 0 && this.samples[0]!.at < now - SAMPLE_AGE_MS) this.samples.shift();
    if (this.samples.length > MAX_SAMPLES) this.samples.shift();
    let due = now;
    if (this.enabled && this.audio !== null) {
      due = Math.min(now + MAX_WAIT_MS, Math.max(now, c + this.audio - decodeAvg - SHOW_MS));
    }
    this.delayAvg += 0.1 * (due - now - this.delayAvg);
    return due;
  }

  update(now: number): number | null {
    let wanted = this.extraMs;
    if (!this.enabled || this.audioBase === null) {
      wanted = 0;
    } else if (now - this.lastUpdate >= UPDATE_EVERY_MS && this.samples.length >= MIN_SAMPLES) {
      const need = Math.min(300, Math.max(0, percentile(this.samples.map((s) => s.off), 0.9) - this.audioBase));
      if (need > this.extraMs + 15 || need < this.extraMs - 30) wanted = need === 0 ? 0 : Math.round(need + 5);
    }
    if (wanted === this.extraMs) return null;
    this.lastUpdate = now;
    this.extraMs = wanted;
    return wanted;
  }

  stats(): SyncStats {
    const skewMs =
      this.audioBase !== null && this.samples.length > 0
        ? this.audioBase - percentile(this.samples.map((s) => s.off), 0.5)
        : null;
    return { skewMs, videoDelayMs: Math.max(0, this.delayAvg), extraMs: this.extraMs };
  }

  reset(): void {
    this.audio = null;
    this.audioBase = null;
    this.samples = [];
    this.delayAvg = 0;
  }
}

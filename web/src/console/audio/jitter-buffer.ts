// The sound worklet's jitter buffer: a 2 s ring per channel read with a
// fractional step, so playback speed can be trimmed by a few per cent without
// resampler state. It absorbs network jitter with an adaptive target delay,
// adds the extra delay that A/V sync asks for, skips when far too much is
// buffered and fades in after every start. Nothing here allocates per sample:
// it runs on the audio rendering thread.

const START_TARGET_MS = 60;
const MAX_TARGET_MS = 400;
const UNDERRUN_RAISE_MS = 20;
const LATE_MARGIN_MS = 30;
/** A lateness above this is a clock jump, not jitter. */
const LATE_JUMP_MS = 250;
/** The lateness baseline forgets 10 ms per second. */
const LATE_FORGET_PER_MS = 0.01;
const LATE_WINDOWS = 30;
const SKIP_ABOVE_MS = 150;
const WINDOW_MS = 2000;
const CALM_MS = 20000;
const FALL_MS = 5;
const FLOOR_MS = 40;
const LOW_MARGIN_MS = 25;
const REBUFFER_ABOVE_MS = 60;
const MAX_ANCHORS = 256;
const FADE_MS = 3;

export interface JitterStats {
  bufferedMs: number;
  targetMs: number;
  extraMs: number;
  underruns: number;
  skips: number;
}

export interface ClockValue {
  hostUs: number;
  appliedMs: number;
}

interface Anchor {
  pos: number;
  hostUs: number;
}

export class JitterBuffer {
  readonly perMs: number;
  readonly baseStep: number;
  readonly cap: number;
  readonly ring: Float32Array[];
  w = 0;
  r = 0;
  target: number;
  extra = 0;
  playing = false;
  starved = false;
  rebuffer = false;
  avg = 0;
  low = Infinity;
  readonly windowFrames: number;
  windowLeft: number;
  calm = 0;
  fade = 0;
  readonly fadeLen: number;
  anchors: Anchor[] = [];
  lateBase: number | null = null;
  lateAt = 0;
  lateNow = 0;
  readonly lateWindows = new Float64Array(LATE_WINDOWS);
  lateIndex = 0;
  underruns = 0;
  skips = 0;

  constructor(inputRate: number, outputRate: number, channels = 2) {
    this.perMs = inputRate / 1000;
    this.baseStep = inputRate / outputRate;
    this.cap = Math.round(2000 * this.perMs);
    this.ring = Array.from({ length: channels }, () => new Float32Array(this.cap));
    this.target = START_TARGET_MS * this.perMs;
    this.windowFrames = Math.round((WINDOW_MS * outputRate) / 1000);
    this.windowLeft = this.windowFrames;
    this.fadeLen = Math.max(1, Math.round((FADE_MS * outputRate) / 1000));
  }

  get buffered(): number {
    return this.w - this.r;
  }

  get goal(): number {
    return this.target + this.extra;
  }

  /** `hostUs` is the capture time of the first sample, `arrivalMs` the wall clock. */
  push(planes: readonly Float32Array[], start: boolean, hostUs: number | null, arrivalMs: number | null): void {
    const first = planes[0];
    if (!first || first.length === 0) return;
    if (this.starved) {
      this.starved = false;
      if (!start) {
        this.raiseTarget(this.target + UNDERRUN_RAISE_MS * this.perMs);
        this.underruns++;
        this.calm = 0;
      }
    }
    if (hostUs !== null && arrivalMs !== null) this.measure(arrivalMs, hostUs / 1000);
    const room = this.cap - 2;
    let n = first.length;
    let skip = 0;
    if (n > room) {
      skip = n - room;
      n = room;
    }
    const over = this.w + n - this.r - room;
    if (over > 0) this.r += over;
    if (hostUs !== null) {
      this.anchors.push({ pos: this.w, hostUs: hostUs + (skip / this.perMs) * 1000 });
      while (this.anchors.length > MAX_ANCHORS || (this.anchors.length > 1 && this.anchors[1]!.pos <= this.r)) {
        this.anchors.shift();
      }
    }
    const at = this.w % this.cap;
    const head = Math.min(n, this.cap - at);
    for (let k = 0; k < this.ring.length; k++) {
      const plane = planes[Math.min(k, planes.length - 1)]!;
      const ring = this.ring[k]!;
      ring.set(plane.subarray(skip, skip + head), at);
      if (head < n) ring.set(plane.subarray(skip + head, skip + n), 0);
    }
    this.w += n;
  }

  /** Fills `out` (one array per output channel, `n` frames each). */
  pull(out: readonly Float32Array[], n: number): void {
    const goal = this.goal;
    if (!this.playing) {
      if (this.buffered < goal) {
        for (const ch of out) ch.fill(0, 0, n);
        return;
      }
      this.playing = true;
      this.fade = 0;
      this.avg = this.buffered;
    }
    if (this.buffered > goal + SKIP_ABOVE_MS * this.perMs) {
      this.r = this.w - goal;
      this.avg = goal;
      this.fade = 0;
      this.skips++;
    }
    const buffered = this.buffered;
    if (buffered < this.low) this.low = buffered;
    this.avg += 0.02 * (buffered - this.avg);
    const step = this.step((this.avg - goal) / this.perMs);

    const fadeOut = this.rebuffer;
    const chans = Math.min(out.length, this.ring.length);
    const r0 = this.r;
    let c = 0;
    for (; c < n; c++) {
      const i = Math.floor(this.r);
      if (i + 1 >= this.w) break;
      const f = this.r - i;
      const i0 = i % this.cap;
      const i1 = (i + 1) % this.cap;
      let gain = 1;
      if (this.fade < this.fadeLen) gain = this.fade++ / this.fadeLen;
      if (fadeOut) gain *= 1 - c / n;
      for (let k = 0; k < chans; k++) {
        const ring = this.ring[k]!;
        const a = ring[i0]!;
        out[k]![c] = (a + (ring[i1]! - a) * f) * gain;
      }
      this.r += step;
    }
    for (let k = 0; k < chans; k++) out[k]!.fill(0, c, n);
    for (let k = chans; k < out.length; k++) out[k]!.set(out[chans - 1]!.subarray(0, n));
    if (c < n && !fadeOut) {
      this.playing = false;
      this.starved = true;
    }
    if (fadeOut) {
      this.rebuffer = false;
      this.playing = false;
    }
    this.calm += this.r - r0;
    this.windowLeft -= n;
    if (this.windowLeft <= 0) {
      this.windowLeft += this.windowFrames;
      this.adapt();
    }
  }

  /** Once per 2 s window of played output: lowers a target that proved too cautious. */
  adapt(): void {
    const lowest = this.low;
    this.low = Infinity;
    let worst = this.lateNow;
    for (const late of this.lateWindows) worst = Math.max(worst, late);
    const floor = Math.max(FLOOR_MS, Math.min(MAX_TARGET_MS, worst + LATE_MARGIN_MS)) * this.perMs;
    this.lateWindows[this.lateIndex] = this.lateNow;
    this.lateIndex = (this.lateIndex + 1) % LATE_WINDOWS;
    this.lateNow = 0;
    if (
      this.playing &&
      lowest !== Infinity &&
      this.calm >= CALM_MS * this.perMs &&
      lowest > LOW_MARGIN_MS * this.perMs + this.extra &&
      this.target > floor
    ) {
      this.target = Math.max(floor, this.target - FALL_MS * this.perMs);
    }
  }

  setExtraMs(ms: number): void {
    const next = Math.max(0, Math.round(ms * this.perMs));
    // A large rise would take seconds of slowed playback: refill instead.
    if (this.playing && next - this.extra > REBUFFER_ABOVE_MS * this.perMs) this.rebuffer = true;
    this.extra = next;
  }

  /** The host capture time being read now, or null when none is known. */
  clock(): ClockValue | null {
    if (!this.playing || this.rebuffer) return null;
    let anchor: Anchor | null = null;
    for (const a of this.anchors) {
      if (a.pos > this.r) break;
      anchor = a;
    }
    if (!anchor) return null;
    return {
      hostUs: anchor.hostUs + ((this.r - anchor.pos) / this.perMs) * 1000,
      appliedMs: Math.min(this.extra, Math.max(0, this.avg - this.target)) / this.perMs,
    };
  }

  reset(): void {
    this.w = 0;
    this.r = 0;
    this.playing = false;
    this.starved = false;
    this.rebuffer = false;
    this.avg = 0;
    this.low = Infinity;
    this.windowLeft = this.windowFrames;
    this.calm = 0;
    this.target = START_TARGET_MS * this.perMs;
    this.anchors = [];
    this.lateBase = null;
    this.lateNow = 0;
    this.lateWindows.fill(0);
    this.lateIndex = 0;
  }

  stats(): JitterStats {
    return {
      bufferedMs: Math.max(0, this.buffered) / this.perMs,
      targetMs: this.target / this.perMs,
      extraMs: this.extra / this.perMs,
      underruns: this.underruns,
      skips: this.skips,
    };
  }

  /** Lateness of a packet: arrival minus host time against a slowly forgetting baseline. */
  private measure(arrivalMs: number, hostMs: number): void {
    const d = arrivalMs - hostMs;
    if (this.lateBase !== null) this.lateBase += (arrivalMs - this.lateAt) * LATE_FORGET_PER_MS;
    this.lateAt = arrivalMs;
    if (this.lateBase === null || d < this.lateBase) {
      this.lateBase = d;
      return;
    }
    const late = d - this.lateBase;
    if (late > LATE_JUMP_MS) {
      this.lateBase = d;
      return;
    }
    this.lateNow = Math.max(this.lateNow, late);
    this.raiseTarget(Math.max(this.target, (late + LATE_MARGIN_MS) * this.perMs));
  }

  private raiseTarget(frames: number): void {
    this.target = Math.min(frames, MAX_TARGET_MS * this.perMs);
  }

  /** Read step: up to 2 % fast 50 ms above the goal, 1 % slow 30 ms below. */
  private step(aboveMs: number): number {
    if (aboveMs > 10) return this.baseStep * (1 + Math.min(0.02, (aboveMs - 10) / 2000));
    if (aboveMs < -10) return this.baseStep * (1 - Math.min(0.01, (-aboveMs - 10) / 2000));
    return this.baseStep;
  }
}

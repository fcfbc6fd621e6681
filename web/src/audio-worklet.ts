// The sound worklet: plays the remote computer's sound from the jitter
// buffer, fed by the worker's decoder over a port of its own, and tells the
// page which host capture time is heard.
import { JitterBuffer } from "./console/audio/jitter-buffer";
import type { WorkletScope } from "./worklet-scope";

declare const globalThis: WorkletScope;

/** Clock samples at most ten times a second. */
const CLOCK_EVERY_S = 0.1;

class AudioProcessor extends globalThis.AudioWorkletProcessor {
  private readonly jb: JitterBuffer;
  private player: MessagePort | null = null;
  private closing = false;
  private sinceClock = Infinity;
  private sinceStats = 0;

  constructor(options?: { processorOptions?: { inputRate?: number } }) {
    super();
    this.jb = new JitterBuffer(options?.processorOptions?.inputRate ?? 48000, globalThis.sampleRate, 2);
    this.port.onmessage = (e: MessageEvent) => this.control(e.data as { type?: string; port?: MessagePort });
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    if (this.closing) return false;
    const out = outputs[0];
    if (!out || out.length === 0) return true;
    const n = out[0]!.length;
    // The clock belongs to the quantum's first frame: read before pulling.
    const clock = this.jb.clock();
    const ctxTime = globalThis.currentTime;
    this.jb.pull(out, n);
    const rate = globalThis.sampleRate;
    this.sinceClock += n / rate;
    if (clock && this.sinceClock >= CLOCK_EVERY_S) {
      this.sinceClock = 0;
      this.port.postMessage({ type: "clock", ctxTime, hostUs: clock.hostUs, appliedMs: clock.appliedMs });
    }
    this.sinceStats += n;
    if (this.sinceStats >= rate) {
      this.sinceStats -= rate;
      this.port.postMessage({ type: "stats", ...this.jb.stats() });
    }
    return true;
  }

  private control(msg: { type?: string; port?: MessagePort }): void {
    if (this.player) {
      this.player.onmessage = null;
      this.player.close();
      this.player = null;
    }
    if (msg?.type === "close") {
      this.closing = true;
      return;
    }
    const port = msg?.port ?? null;
    if (!port) return;
    this.player = port;
    port.onmessage = (e: MessageEvent) => this.feed(e.data as Record<string, unknown>);
  }

  private feed(msg: Record<string, unknown>): void {
    switch (msg?.type) {
      case "pcm": {
        const planes = Array.isArray(msg.planes) ? msg.planes.filter((p) => p instanceof Float32Array) : [];
        const hostUs = typeof msg.hostUs === "number" ? msg.hostUs : null;
        this.jb.push(planes, msg.start === true, hostUs, Date.now());
        break;
      }
      case "extra":
        this.jb.setExtraMs(typeof msg.ms === "number" ? msg.ms : 0);
        break;
      default:
        this.jb.reset();
    }
  }
}

globalThis.registerProcessor("quillet-audio", AudioProcessor);

// The remote computer's sound on this page: one shared audio context, and
// per session a "quillet-audio" worklet node whose port end goes to the
// worker, so decoded sound flows from the worker to the rendering thread
// without passing here. This side turns the worklet's clock into page time.
import { audioWorkletUrl } from "../../lib/media";
import { AUDIO_CHANNELS, AUDIO_RATE } from "./audio-feed";
import type { JitterStats } from "./jitter-buffer";

export interface AudioNodeLike {
  readonly port: MessagePort;
  connect(destination: AudioNode): unknown;
  disconnect(): void;
}

export interface SharedAudio {
  ctx: BaseAudioContext;
  /** Loading of the sound worklet module. */
  ready: Promise<void>;
}

export interface AudioPlayerEnv {
  opusSupported(): Promise<boolean>;
  shared(): SharedAudio;
  makeNode(ctx: BaseAudioContext): AudioNodeLike;
  channel(): { port1: MessagePort; port2: MessagePort };
}

let sharedAudio: SharedAudio | null = null;

/** Made on first use and kept for the page's life. */
function shared(): SharedAudio {
  if (sharedAudio) return sharedAudio;
  let ctx: AudioContext;
  try {
    ctx = new AudioContext({ latencyHint: "interactive", sampleRate: AUDIO_RATE });
  } catch {
    ctx = new AudioContext({ latencyHint: "interactive" });
  }
  const ready = ctx.audioWorklet.addModule(audioWorkletUrl);
  ready.catch(() => {});
  // Autoplay rules keep a context suspended until the user acts.
  const resume = () => {
    if (ctx.state === "suspended") ctx.resume().catch(() => {});
  };
  window.addEventListener("pointerdown", resume, true);
  window.addEventListener("keydown", resume, true);
  resume();
  sharedAudio = { ctx, ready };
  return sharedAudio;
}

let opusProbe: Promise<boolean> | null = null;

function opusSupported(): Promise<boolean> {
  opusProbe ??= (async () => {
    try {
      if (typeof AudioDecoder === "undefined") return false;
      const r = await AudioDecoder.isConfigSupported({ codec: "opus", sampleRate: AUDIO_RATE, numberOfChannels: AUDIO_CHANNELS });
      return r.supported === true;
    } catch {
      return false;
    }
  })();
  return opusProbe;
}

export const browserAudioPlayerEnv: AudioPlayerEnv = {
  opusSupported,
  shared,
  makeNode: (ctx) =>
    new AudioWorkletNode(ctx, "quillet-audio", {
      numberOfInputs: 0,
      numberOfOutputs: 1,
      outputChannelCount: [AUDIO_CHANNELS],
      processorOptions: { inputRate: AUDIO_RATE },
    }),
  channel: () => new MessageChannel(),
};

export class AudioPlayer {
  /** Hands the worklet's port (or null) to the worker. */
  attach: (port: MessagePort | null) => void = (port) => port?.close();
  onUnsupported: (() => void) | null = null;
  /** hostUs, the page's time in ms when it is heard, and the extra delay applied. */
  onClock: ((hostUs: number, at: number, appliedMs: number) => void) | null = null;
  enabled = false;
  gen = 0;
  node: AudioNodeLike | null = null;
  ctx: BaseAudioContext | null = null;
  stats: JitterStats | null = null;

  constructor(private readonly env: AudioPlayerEnv = browserAudioPlayerEnv) {}

  enable(): void {
    if (this.enabled) return;
    this.enabled = true;
    void this.start(++this.gen);
  }

  disable(): void {
    if (!this.enabled) return;
    this.enabled = false;
    this.gen++;
    const node = this.node;
    if (node) {
      this.node = null;
      this.attach(null);
      node.port.postMessage({ type: "close" });
      node.port.onmessage = null;
      node.disconnect();
    }
    this.stats = null;
  }

  private async start(gen: number): Promise<void> {
    if (!(await this.env.opusSupported())) {
      if (gen === this.gen) this.onUnsupported?.();
      return;
    }
    const audio = this.env.shared();
    try {
      await audio.ready;
    } catch (e) {
      console.warn("can't load the audio worklet", e);
      return;
    }
    if (gen !== this.gen) return;
    // A failure here leaves the player on without sound until it is
    // switched off and on again.
    try {
      const node = this.env.makeNode(audio.ctx);
      node.port.onmessage = (e: MessageEvent) => this.message(e.data as Record<string, unknown>);
      node.connect(audio.ctx.destination);
      const { port1, port2 } = this.env.channel();
      node.port.postMessage({ type: "port", port: port1 }, [port1]);
      this.ctx = audio.ctx;
      this.node = node;
      this.attach(port2);
    } catch (e) {
      console.warn("can't start the sound", e);
    }
  }

  private message(msg: Record<string, unknown>): void {
    if (msg?.type === "stats") {
      this.stats = msg as unknown as JitterStats;
      return;
    }
    if (msg?.type !== "clock" || !this.ctx || !this.onClock) return;
    const ctx = this.ctx as AudioContext;
    const ts = typeof ctx.getOutputTimestamp === "function" ? ctx.getOutputTimestamp() : null;
    if (!ts || ts.performanceTime === undefined || ts.contextTime === undefined) return;
    const ctxTime = msg.ctxTime as number;
    this.onClock(msg.hostUs as number, ts.performanceTime + (ctxTime - ts.contextTime) * 1000, msg.appliedMs as number);
  }
}

// This computer's microphone, sent to the remote computer: its own audio
// context runs the "quillet-mic" worklet, whose port end goes to the worker's
// encoder. Generations make a stop during a start win.
import { micWorkletUrl } from "../../lib/media";
import { micEncoderConfig } from "./mic-encoder";

export type MicFailure = "unsupported" | "denied" | "noDevice" | "failed";

export interface MicNodeLike {
  readonly port: MessagePort;
  connect(destination: AudioNode): unknown;
  disconnect(): void;
}

export interface MicContextLike {
  readonly destination: AudioNode;
  readonly audioWorklet: { addModule(url: string): Promise<void> };
  createMediaStreamSource(stream: MediaStream): { connect(node: never): unknown };
  resume(): Promise<void>;
  close(): Promise<void>;
}

export interface MicEnv {
  supported(): Promise<boolean>;
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  makeContext(): MicContextLike;
  makeNode(ctx: MicContextLike): MicNodeLike;
  channel(): { port1: MessagePort; port2: MessagePort };
}

let probe: Promise<boolean> | null = null;

function supported(): Promise<boolean> {
  probe ??= (async () => {
    try {
      if (!navigator.mediaDevices?.getUserMedia || typeof AudioWorkletNode === "undefined") return false;
      if (typeof AudioEncoder === "undefined") return false;
      const r = await AudioEncoder.isConfigSupported(micEncoderConfig);
      return r.supported === true;
    } catch {
      return false;
    }
  })();
  return probe;
}

export const browserMicEnv: MicEnv = {
  supported,
  getUserMedia: (c) => navigator.mediaDevices.getUserMedia(c),
  makeContext: () => new AudioContext({ latencyHint: "interactive" }) as unknown as MicContextLike,
  makeNode: (ctx) =>
    new AudioWorkletNode(ctx as unknown as BaseAudioContext, "quillet-mic", {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
    }),
  channel: () => new MessageChannel(),
};

/** The class of a getUserMedia failure. */
export function micFailure(e: unknown): MicFailure {
  const name = (e as { name?: unknown } | null)?.name;
  if (name === "NotAllowedError" || name === "SecurityError") return "denied";
  if (name === "NotFoundError" || name === "OverconstrainedError") return "noDevice";
  return "failed";
}

function stopTracks(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}

export class MicCapture {
  /** Hands the worklet's port (or null) to the worker. */
  attach: (port: MessagePort | null) => void = (port) => port?.close();
  /** The microphone went away while capturing. */
  onEnded: (() => void) | null = null;
  gen = 0;
  stream: MediaStream | null = null;
  ctx: MicContextLike | null = null;
  node: MicNodeLike | null = null;

  constructor(private readonly env: MicEnv = browserMicEnv) {}

  get running(): boolean {
    return this.node !== null;
  }

  /** Rejects with a MicFailure; resolves quietly when stopped meanwhile. */
  async start(): Promise<void> {
    if (this.node) return;
    const gen = ++this.gen;
    if (!(await this.env.supported())) throw "unsupported" satisfies MicFailure;
    let stream: MediaStream;
    try {
      stream = await this.env.getUserMedia({
        audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true, channelCount: 1 },
      });
    } catch (e) {
      if (gen !== this.gen) return;
      throw micFailure(e);
    }
    if (gen !== this.gen) {
      stopTracks(stream);
      return;
    }
    let ctx: MicContextLike | null = null;
    try {
      ctx = this.env.makeContext();
      await ctx.audioWorklet.addModule(micWorkletUrl);
      if (gen !== this.gen) throw new Error("stopped");
      const node = this.env.makeNode(ctx);
      ctx.createMediaStreamSource(stream).connect(node as never);
      // The node's output is silence; connecting it keeps it rendering.
      node.connect(ctx.destination);
      const { port1, port2 } = this.env.channel();
      node.port.postMessage({ port: port1 }, [port1]);
      this.attach(port2);
      ctx.resume().catch(() => {});
      this.stream = stream;
      this.ctx = ctx;
      this.node = node;
    } catch (e) {
      stopTracks(stream);
      ctx?.close().catch(() => {});
      if (gen !== this.gen) return;
      console.warn("can't start the microphone", e);
      throw "failed" satisfies MicFailure;
    }
    stream.getAudioTracks()[0]?.addEventListener("ended", () => {
      if (this.stream !== stream) return;
      this.stop();
      this.onEnded?.();
    });
  }

  stop(): void {
    this.gen++;
    const node = this.node;
    if (node) {
      this.node = null;
      this.attach(null);
      node.port.postMessage({ port: null });
      node.disconnect();
    }
    this.ctx?.close().catch(() => {});
    this.ctx = null;
    if (this.stream) stopTracks(this.stream);
    this.stream = null;
  }
}

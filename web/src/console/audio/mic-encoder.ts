// The microphone encoder of one session view: takes the microphone worklet's
// 20 ms frames from its port, encodes them to Opus in the worker and hands
// each packet, with its media header, to `send`.
import { audioPacket } from "../../lib/media";
import { MIC_RATE } from "./mic-resampler";

const MIC_BITRATE = 32000;
/** Beyond this many frames waiting the encoder has fallen behind: drop. */
const MAX_QUEUE = 10;
/** A bigger packet can't be a 20 ms frame at this bitrate. */
const MAX_PACKET = 900;

export const micEncoderConfig = {
  codec: "opus",
  sampleRate: MIC_RATE,
  numberOfChannels: 1,
  bitrate: MIC_BITRATE,
  opus: { frameDuration: 20000 },
} as const;

export interface EncodedPacket {
  readonly byteLength: number;
  readonly timestamp: number;
  copyTo(dest: Uint8Array): void;
}

export interface AudioEncoderLike {
  readonly state: string;
  readonly encodeQueueSize: number;
  configure(config: typeof micEncoderConfig): void;
  /** Encodes one mono frame at 48 kHz; the frame's own resources are released here. */
  encode(samples: Float32Array<ArrayBuffer>, timestampUs: number): void;
  close(): void;
}

export interface MicEncoderEnv {
  makeEncoder(output: (packet: EncodedPacket) => void, error: (e: unknown) => void): AudioEncoderLike;
  /** Absolute wall-clock time in µs. */
  nowUs(): number;
}

export const browserMicEncoderEnv: MicEncoderEnv = {
  makeEncoder(output, error) {
    const encoder = new AudioEncoder({ output: (c) => output(c), error: (e) => error(e) });
    return {
      get state() {
        return encoder.state;
      },
      get encodeQueueSize() {
        return encoder.encodeQueueSize;
      },
      configure: (c) => encoder.configure(c),
      encode(samples, timestamp) {
        const data = new AudioData({
          format: "f32-planar",
          sampleRate: MIC_RATE,
          numberOfChannels: 1,
          numberOfFrames: samples.length,
          timestamp,
          data: samples,
        });
        try {
          encoder.encode(data);
        } finally {
          data.close();
        }
      },
      close: () => encoder.close(),
    };
  },
  nowUs: () => (performance.timeOrigin + performance.now()) * 1000,
};

export interface MicEncoder {
  setPort(port: MessagePort | null): void;
}

class Encoder implements MicEncoder {
  private port: MessagePort | null = null;
  private encoder: AudioEncoderLike | null = null;
  private seq = 0;
  private first = true;
  private base = 0;
  private frames = 0;

  constructor(
    private readonly send: (packet: Uint8Array) => void,
    private readonly env: MicEncoderEnv,
  ) {}

  setPort(port: MessagePort | null): void {
    this.close();
    if (this.port) {
      this.port.onmessage = null;
      this.port.close();
    }
    this.port = port;
    if (port) port.onmessage = (e: MessageEvent) => this.frame(e.data);
  }

  frame(data: unknown): void {
    if (!(data instanceof Float32Array) || data.length === 0) return;
    if (!this.encoder || this.encoder.state === "closed") this.open();
    const encoder = this.encoder;
    if (!encoder) return;
    if (encoder.encodeQueueSize > MAX_QUEUE) {
      this.close();
      return;
    }
    const timestamp = this.base + Math.round((this.frames * 1e6) / MIC_RATE);
    this.frames += data.length;
    try {
      // Frames arrive transferred, so never over shared memory.
      encoder.encode(data as Float32Array<ArrayBuffer>, timestamp);
    } catch {
      this.close();
    }
  }

  private open(): void {
    const encoder: AudioEncoderLike = this.env.makeEncoder(
      (packet) => this.output(encoder, packet),
      (e) => {
        console.warn("microphone encoder error", e);
        if (this.encoder === encoder) this.close();
      },
    );
    try {
      encoder.configure(micEncoderConfig);
    } catch (e) {
      console.warn("can't configure the microphone encoder", e);
      try {
        encoder.close();
      } catch {
        // already closed by the failed configure
      }
      return;
    }
    this.encoder = encoder;
    this.first = true;
    this.frames = 0;
    this.base = this.env.nowUs();
  }

  private close(): void {
    const encoder = this.encoder;
    this.encoder = null;
    if (encoder && encoder.state !== "closed") {
      try {
        encoder.close();
      } catch {
        // closing twice is harmless
      }
    }
  }

  private output(from: AudioEncoderLike, packet: EncodedPacket): void {
    if (from !== this.encoder || packet.byteLength > MAX_PACKET) return;
    const opus = new Uint8Array(packet.byteLength);
    packet.copyTo(opus);
    this.seq = (this.seq + 1) >>> 0;
    const start = this.first;
    this.first = false;
    this.send(audioPacket(this.seq, start, Math.round(packet.timestamp), opus));
  }
}

/** `send` takes each encoded microphone packet (header and Opus). */
export function createMicEncoder(send: (packet: Uint8Array) => void, env: MicEncoderEnv = browserMicEncoderEnv): MicEncoder {
  return new Encoder(send, env);
}

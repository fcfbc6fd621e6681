// The sound of one session view: decodes the host's Opus packets in the
// worker and posts the PCM planes straight to the page's sound worklet over
// the port it was handed, so decoded sound never passes the page thread.

/** Opus as the host sends it: 20 ms packets of 960 frames. */
export const AUDIO_RATE = 48000;
export const AUDIO_CHANNELS = 2;
const PACKET_FRAMES = 960;
/** Beyond this many packets waiting the decoder has fallen behind: drop. */
const MAX_QUEUE = 25;

export interface PcmOutput {
  readonly numberOfFrames: number;
  readonly numberOfChannels: number;
  copyTo(dest: Float32Array, options: { planeIndex: number; format: "f32-planar" }): void;
  close(): void;
}

export interface AudioDecoderLike {
  readonly state: string;
  readonly decodeQueueSize: number;
  configure(config: { codec: string; sampleRate: number; numberOfChannels: number }): void;
  decode(chunk: { type: "key"; timestamp: number; data: Uint8Array }): void;
  close(): void;
}

export interface AudioFeedEnv {
  makeDecoder(output: (data: PcmOutput) => void, error: (e: unknown) => void): AudioDecoderLike;
}

export const browserAudioFeedEnv: AudioFeedEnv = {
  makeDecoder(output, error) {
    const decoder = new AudioDecoder({ output: (d) => output(d), error: (e) => error(e) });
    return {
      get state() {
        return decoder.state;
      },
      get decodeQueueSize() {
        return decoder.decodeQueueSize;
      },
      configure: (c) => decoder.configure(c),
      decode: (c) => decoder.decode(new EncodedAudioChunk(c)),
      close: () => decoder.close(),
    };
  },
};

export interface AudioFeed {
  push(start: boolean, captureUs: number, payload: Uint8Array): void;
  reset(): void;
  setPort(port: MessagePort | null): void;
  setExtraDelay(ms: number): void;
}

interface Inflight {
  hostUs: number;
  start: boolean;
}

class Feed implements AudioFeed {
  private port: MessagePort | null = null;
  private decoder: AudioDecoderLike | null = null;
  private extraMs = 0;
  private inflight: Inflight[] = [];

  constructor(private readonly env: AudioFeedEnv) {}

  push(start: boolean, captureUs: number, payload: Uint8Array): void {
    if (!this.port) return;
    if (!this.decoder || this.decoder.state === "closed") this.open();
    const decoder = this.decoder;
    if (!decoder || decoder.decodeQueueSize > MAX_QUEUE) {
      this.close();
      return;
    }
    this.inflight.push({ hostUs: captureUs, start });
    try {
      decoder.decode({ type: "key", timestamp: captureUs, data: payload });
    } catch {
      this.close();
    }
  }

  setPort(port: MessagePort | null): void {
    this.close();
    this.port?.close();
    this.port = port;
    if (port && this.extraMs > 0) port.postMessage({ type: "extra", ms: this.extraMs });
  }

  setExtraDelay(ms: number): void {
    this.extraMs = ms;
    this.port?.postMessage({ type: "extra", ms });
  }

  reset(): void {
    this.close();
    this.port?.postMessage({ type: "reset" });
  }

  private open(): void {
    const decoder: AudioDecoderLike = this.env.makeDecoder(
      (data) => this.output(decoder, data),
      (e) => {
        console.warn("audio decoder error", e);
        if (this.decoder === decoder) this.close();
      },
    );
    try {
      decoder.configure({ codec: "opus", sampleRate: AUDIO_RATE, numberOfChannels: AUDIO_CHANNELS });
      this.decoder = decoder;
    } catch (e) {
      console.warn("can't configure the audio decoder", e);
      try {
        decoder.close();
      } catch {
        // already closed by the failed configure
      }
      this.decoder = null;
    }
  }

  private close(): void {
    const decoder = this.decoder;
    this.decoder = null;
    this.inflight = [];
    if (decoder && decoder.state !== "closed") {
      try {
        decoder.close();
      } catch {
        // closing twice is harmless
      }
    }
  }

  private output(from: AudioDecoderLike, data: PcmOutput): void {
    const entry = from === this.decoder && this.port ? this.inflight.shift() : undefined;
    if (!entry) {
      data.close();
      return;
    }
    const frames = data.numberOfFrames;
    const planes: Float32Array[] = [];
    for (let k = 0; k < Math.min(data.numberOfChannels, 2); k++) {
      const plane = new Float32Array(frames);
      data.copyTo(plane, { planeIndex: k, format: "f32-planar" });
      planes.push(plane);
    }
    data.close();
    // A decoder's first output can lack its leading samples: what it has is
    // the end of the packet.
    const hostUs = entry.hostUs + (Math.max(0, PACKET_FRAMES - frames) / AUDIO_RATE) * 1e6;
    this.port!.postMessage(
      { type: "pcm", planes, start: entry.start, hostUs },
      planes.map((p) => p.buffer),
    );
  }
}

export function createAudioFeed(env: AudioFeedEnv = browserAudioFeedEnv): AudioFeed {
  return new Feed(env);
}

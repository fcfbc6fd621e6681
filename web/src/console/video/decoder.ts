// The stream decoder: WebCodecs' VideoDecoder, the clock and the timers,
// injected so the stream can be tested with a scripted decoder.
export interface Picture {
  readonly timestamp: number;
  readonly displayWidth: number;
  readonly displayHeight: number;
  close(): void;
}

export interface DecoderConfig {
  codec: string;
  codedWidth: number;
  codedHeight: number;
  optimizeForLatency: boolean;
  hardwareAcceleration: "no-preference";
  description?: Uint8Array;
}

export interface Decoder {
  readonly state: string;
  readonly decodeQueueSize: number;
  configure(config: DecoderConfig): void;
  decode(chunk: { type: "key" | "delta"; timestamp: number; data: Uint8Array }): void;
  close(): void;
}

export interface DecoderEnv {
  makeDecoder(output: (picture: Picture) => void, error: (e: unknown) => void): Decoder;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const browserDecoderEnv: DecoderEnv = {
  makeDecoder(output, error) {
    const decoder = new VideoDecoder({ output: (f) => output(f), error: (e) => error(e) });
    return {
      get state() {
        return decoder.state;
      },
      get decodeQueueSize() {
        return decoder.decodeQueueSize;
      },
      configure: (c) => decoder.configure(c),
      decode: (c) => decoder.decode(new EncodedVideoChunk(c)),
      close: () => decoder.close(),
    };
  },
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

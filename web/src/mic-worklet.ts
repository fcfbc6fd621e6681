// The microphone worklet: mixes the microphone to mono, resamples it to
// 48 kHz and hands 20 ms frames to the worker's encoder. Its output is
// silence; it stays alive as long as its node.
import { MicResampler } from "./console/audio/mic-resampler";
import type { WorkletScope } from "./worklet-scope";

declare const globalThis: WorkletScope;

class MicProcessor extends globalThis.AudioWorkletProcessor {
  private out: MessagePort | null = null;
  private readonly resampler = new MicResampler(globalThis.sampleRate, (frame) =>
    this.out?.postMessage(frame, [frame.buffer]),
  );

  constructor() {
    super();
    this.port.onmessage = (e: MessageEvent) => {
      this.out?.close();
      const port = (e.data as { port?: MessagePort } | null)?.port;
      this.out = port ?? null;
      this.resampler.restart();
    };
  }

  process(inputs: Float32Array[][]): boolean {
    const input = inputs[0];
    if (this.out && input && input.length > 0) this.resampler.process(input);
    return true;
  }
}

globalThis.registerProcessor("quillet-mic", MicProcessor);

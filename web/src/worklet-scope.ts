// What the audio rendering thread offers a worklet module; the DOM library
// doesn't describe that scope.
export interface WorkletProcessor {
  readonly port: MessagePort;
}

export interface WorkletScope {
  AudioWorkletProcessor: new () => WorkletProcessor;
  registerProcessor(name: string, processor: new (options?: never) => WorkletProcessor): void;
  readonly sampleRate: number;
  readonly currentTime: number;
}

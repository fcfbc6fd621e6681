// The microphone worklet's core: mixes the input to mono, resamples it
// linearly to 48 kHz and cuts it into 20 ms frames of 960 samples. Each
// frame is a fresh buffer so it can be transferred to the encoder.

export const MIC_RATE = 48000;
export const MIC_FRAME = 960;

export class MicResampler {
  /** Input samples per output sample. */
  readonly step: number;
  pos = 1;
  prev = 0;
  frame = new Float32Array(MIC_FRAME);
  n = 0;

  constructor(
    inputRate: number,
    private readonly emit: (frame: Float32Array) => void,
  ) {
    this.step = inputRate / MIC_RATE;
  }

  /** Starts a new frame, dropping the partial one. */
  restart(): void {
    this.n = 0;
  }

  /** One render block: one array per input channel. */
  process(channels: readonly Float32Array[]): void {
    const count = channels.length;
    if (count === 0) return;
    const length = channels[0]!.length;
    for (let i = 0; i < length; i++) {
      let x = 0;
      for (let k = 0; k < count; k++) x += channels[k]![i]!;
      x /= count;
      while (this.pos <= 1) {
        this.put(this.prev + (x - this.prev) * this.pos);
        this.pos += this.step;
      }
      this.pos -= 1;
      this.prev = x;
    }
  }

  private put(sample: number): void {
    this.frame[this.n++] = sample;
    if (this.n === MIC_FRAME) {
      const full = this.frame;
      this.frame = new Float32Array(MIC_FRAME);
      this.n = 0;
      this.emit(full);
    }
  }
}

// The sound of one session view, fed to the page's sound worklet. Until
// sound is played, packets are dropped and every port handed over is closed,
// so no worklet stays connected.
export interface AudioFeed {
  push(start: boolean, captureUs: number, payload: Uint8Array): void;
  reset(): void;
  setPort(port: MessagePort | null): void;
  setExtraDelay(ms: number): void;
}

export function createAudioFeed(): AudioFeed {
  return {
    push() {},
    reset() {},
    setPort(port) {
      port?.close();
    },
    setExtraDelay() {},
  };
}

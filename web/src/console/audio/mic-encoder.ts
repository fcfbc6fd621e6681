// The microphone encoder of one session view. Until the microphone is sent,
// every port handed over is closed, so no worklet stays connected.
export interface MicEncoder {
  setPort(port: MessagePort | null): void;
}

/** `send` takes each encoded microphone packet (header and Opus). */
export function createMicEncoder(_send: (packet: Uint8Array) => void): MicEncoder {
  return {
    setPort(port) {
      port?.close();
    },
  };
}

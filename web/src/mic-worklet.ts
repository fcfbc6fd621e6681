// The microphone worklet: hands the microphone's samples to the encoder.
export {};

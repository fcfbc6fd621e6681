// The sound worklet: plays the remote computer's sound.
export {};

// Addresses of the two audio worklet modules, each an asset of its own.
import audioWorkletUrl from "../audio-worklet.ts?worker&url";
import micWorkletUrl from "../mic-worklet.ts?worker&url";

export { audioWorkletUrl, micWorkletUrl };

// The console worker: it owns the console socket and the decoders.
export {};

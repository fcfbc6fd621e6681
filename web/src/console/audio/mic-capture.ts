// This computer's microphone, sent to the remote computer. Until it is
// built, capture can't start.
export class MicCapture {
  start(): Promise<void> {
    return Promise.reject("unsupported");
  }
  stop(): void {}
}

// The remote computer's sound on this page. Until sound is played it keeps
// only the wish: it never hands a worklet port to the worker.
export class AudioPlayer {
  enabled = false;
  enable(): void {
    this.enabled = true;
  }
  disable(): void {
    this.enabled = false;
  }
}

// The keyboard and mouse of one picture, sent to the remote computer. Until
// input capture is built it binds no listeners: it keeps the mouse mode and
// sends queued batches at once while connected.
export type MouseMode = "auto" | "desktop" | "game";
export type InputEvent = { type: string; [field: string]: unknown };

export interface InputOptions {
  connected(): boolean;
  send(events: InputEvent[]): void;
  onModeChange(): void;
  /** The user chose a mode in this input. */
  onUserMode(mode: MouseMode): void;
  swapCtrlCommand(): boolean;
}

export class InputCapture {
  mode: MouseMode = "auto";
  readonly pointerLocked = false;
  readonly gamePaused = false;

  constructor(private readonly o: InputOptions) {}

  /** A mode set by the user (notify) or by the session (quietly). */
  setMode(mode: MouseMode, notify = true): void {
    if (mode === this.mode) return;
    this.mode = mode;
    this.o.onModeChange();
    if (notify) this.o.onUserMode(mode);
  }

  enqueue(events: InputEvent[], _immediate = false): void {
    if (events.length > 0 && this.o.connected()) this.o.send(events);
  }

  focus(): void {}
  releaseAll(): void {}
  reset(): void {}
  dispose(): void {}
}

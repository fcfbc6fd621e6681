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
  /** Events are taken from the picture only while it is interactive. */
  interactive = false;
  remoteHidden = false;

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

  /** Movement is sent as deltas (the pointer is locked). */
  get relative(): boolean {
    return this.pointerLocked;
  }

  setInteractive(on: boolean): void {
    this.interactive = on;
  }

  setRemoteCursorHidden(hidden: boolean): void {
    this.remoteHidden = hidden;
  }

  /** Re-sends the pointer's position after the picture moved under it. */
  repoint(_p?: { x: number; y: number }): void {}

  focus(): void {}
  releaseAll(): void {}
  reset(): void {}
  dispose(): void {}
}

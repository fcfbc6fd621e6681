// The keyboard, mouse and wheel of one picture, turned into the remote
// computer's input events and sent in small batches. It chooses between
// absolute positions and relative movement by the mouse mode, the pointer
// lock and whether the remote computer hides its cursor.
export type MouseMode = "auto" | "desktop" | "game";
export type InputEvent = { type: string; [field: string]: unknown };

/** Where a client position falls on the remote picture (0..1 across a stream). */
export interface Location {
  x: number;
  y: number;
  stream: number;
}

export interface InputOptions {
  /** The focusable element the picture is shown in. */
  canvas: HTMLElement;
  connected(): boolean;
  send(events: InputEvent[]): void;
  locate?(clientX: number, clientY: number): Location;
  /** Anything that changes the cursor or the hints. */
  onModeChange?(): void;
  /** A mode chosen here, to be given to the session's other pictures and saved. */
  onMouseMode?(mode: MouseMode): void;
  /** Asked as each chord starts. */
  shouldSwapCtrlCommand?(): boolean;
  now?(): number;
  devicePixelRatio?(): number;
}

export const SEND_INTERVAL_MS = 8;
export const BATCH_LIMIT = 64;
export const ESC_HOLD_MS = 1000;
export const LOCK_RETRY_MS = 500;
export const HIDDEN_MOVE_MS = 300;
const WHEEL_FACTOR = [1.2, 40, 360] as const;
const WHEEL_CLAMP = 32000;

const BUTTONS: [number, string][] = [
  [1, "left"],
  [2, "right"],
  [4, "middle"],
  [8, "back"],
  [16, "forward"],
];
const SWAP: Record<string, string> = {
  ControlLeft: "MetaLeft",
  MetaLeft: "ControlLeft",
  ControlRight: "MetaRight",
  MetaRight: "ControlRight",
};

// Movement comes in fractions of device pixels; the remainder is carried so
// that slow movement is never lost or rounded up.
function takeWhole(v: { x: number; y: number }): [number, number] {
  const x = Math.trunc(v.x) || 0;
  const y = Math.trunc(v.y) || 0;
  v.x -= x;
  v.y -= y;
  return [x, y];
}

const clampWheel = (v: number) => Math.max(-WHEEL_CLAMP, Math.min(WHEEL_CLAMP, v));
const clamp01 = (v: number) => Math.max(0, Math.min(1, v));

type Listener = [EventTarget, string, (e: Event) => void, AddEventListenerOptions?];

export class InputCapture {
  readonly canvas: HTMLElement;
  readonly doc: Document;
  private _interactive = false;
  private queue: InputEvent[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private scheduled = false;
  private lastSent = -Infinity;
  private generation = 0;
  private wheel = { x: 0, y: 0 };
  private frac = { x: 0, y: 0 };
  private lastPointer: { x: number; y: number } | null = null;
  private readonly pressed = new Set<string>();
  private readonly swallowed = new Set<string>();
  private swapForChord = false;
  private buttons = 0;
  private _mode: MouseMode = "auto";
  private lastMode: MouseMode = "auto";
  remoteHidden = false;
  private remoteHiddenNow = false;
  userUnlocked = false;
  private hiddenMoveSince: number | null = null;
  private lockPending = false;
  private lockRetryAt = -Infinity;
  private unlocking = false;
  private hadLock = false;
  raw = false;
  swallowing = false;
  escHeld = false;
  private escTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners: Listener[];

  constructor(private readonly o: InputOptions) {
    this.canvas = o.canvas;
    this.doc = o.canvas.ownerDocument;
    const c = this.canvas;
    const stop = (e: Event) => e.preventDefault();
    this.listeners = [
      [c, "pointerdown", (e) => this.pointerDown(e as PointerEvent)],
      [c, "pointerup", (e) => this.pointerUp(e as PointerEvent)],
      [c, "pointermove", (e) => this.pointerMove(e as PointerEvent)],
      [c, "pointercancel", () => this.interactive && this.releaseAll()],
      [c, "contextmenu", stop],
      [c, "auxclick", stop],
      [c, "wheel", (e) => this.onWheel(e as WheelEvent), { passive: false }],
      [c, "keydown", (e) => this.keyDown(e as KeyboardEvent)],
      [c, "keyup", (e) => this.keyUp(e as KeyboardEvent)],
      [c, "blur", () => this.focusLost()],
      [this.doc, "pointerlockchange", () => this.lockChange()],
      [this.doc, "pointerlockerror", () => this.lockError()],
    ];
    for (const [t, type, fn, opts] of this.listeners) t.addEventListener(type, fn, opts);
  }

  // ---- derived ----

  get mode(): MouseMode {
    return this._mode;
  }
  get locked(): boolean {
    return this.doc.pointerLockElement === this.canvas;
  }
  get canLock(): boolean {
    return typeof this.canvas.requestPointerLock === "function";
  }
  get relative(): boolean {
    if (this._mode === "game") return this.locked || !this.canLock;
    if (this._mode === "desktop") return false;
    return this.locked || (this.remoteHidden && !this.userUnlocked);
  }
  get gamePaused(): boolean {
    return this._mode === "game" && !this.relative;
  }
  get interactive(): boolean {
    return this._interactive;
  }
  set interactive(on: boolean) {
    this._interactive = on;
    if (on) return;
    this.cancelEsc();
    this.freeLock();
    this.swallowing = false;
  }
  setInteractive(on: boolean): void {
    this.interactive = on;
  }

  private now(): number {
    return this.o.now ? this.o.now() : performance.now();
  }
  private changed(): void {
    this.o.onModeChange?.();
  }

  // ---- queue and flush ----

  enqueue(events: InputEvent[], immediate = false): void {
    if (!this.o.connected()) return;
    for (const ev of events) {
      const last = this.queue[this.queue.length - 1];
      if (last && last.type === ev.type && ev.type === "mouseMove") {
        this.queue[this.queue.length - 1] = ev;
      } else if (last && last.type === ev.type && ev.type === "mouseDelta") {
        this.queue[this.queue.length - 1] = {
          type: "mouseDelta",
          dx: (last.dx as number) + (ev.dx as number),
          dy: (last.dy as number) + (ev.dy as number),
        };
      } else {
        this.queue.push(ev);
      }
      if (this.queue.length >= BATCH_LIMIT) this.flush();
    }
    if (this.scheduled || this.queue.length === 0) return;
    const g = this.generation;
    const now = this.now();
    if (immediate || now - this.lastSent >= SEND_INTERVAL_MS) {
      this.scheduled = true;
      queueMicrotask(() => {
        if (g === this.generation && this.scheduled) this.flush();
      });
    } else if (this.timer === null) {
      this.timer = setTimeout(() => {
        this.timer = null;
        if (g === this.generation) this.flush();
      }, this.lastSent + SEND_INTERVAL_MS - now);
    }
  }

  private flush(): void {
    this.scheduled = false;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const batch = this.queue;
    this.queue = [];
    if (batch.length === 0 || !this.o.connected()) return;
    this.lastSent = this.now();
    this.o.send(batch);
  }

  // ---- pointer ----

  private pointerDown(e: PointerEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    e.stopPropagation();
    this.focus();
    if (this.gamePaused) {
      this.swallowing = true;
      this.requestLock();
      return;
    }
    if (!this.locked) {
      try {
        this.canvas.setPointerCapture?.(e.pointerId);
      } catch {
        // A pointer that is already gone can't be captured; its events still come.
      }
    }
    if (this.userUnlocked) {
      this.userUnlocked = false;
      this.changed();
    }
    if (this._mode === "auto" && this.remoteHidden) this.requestLock();
    this.handlePointer(e, true);
  }

  private pointerUp(e: PointerEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    e.stopPropagation();
    if (this.swallowing) {
      if (e.buttons === 0) this.swallowing = false;
      return;
    }
    this.handlePointer(e, true);
  }

  private pointerMove(e: PointerEvent): void {
    if (!this._interactive) return;
    e.stopPropagation();
    this.handlePointer(e, false);
  }

  private handlePointer(e: PointerEvent, immediate: boolean): void {
    if (this.gamePaused || this.swallowing) return;
    // A locked pointer's moves may report no buttons; only a real change counts.
    const mask = this.locked && e.type === "pointermove" && e.button === -1 ? this.buttons : e.buttons;
    const changes: InputEvent[] = [];
    for (const [bit, button] of BUTTONS) {
      if ((mask & bit) !== (this.buttons & bit)) changes.push({ type: "mouseButton", button, down: (mask & bit) !== 0 });
    }
    this.buttons = mask;
    if (this.relative) {
      const delta = this.relativeMove(e);
      if (this._mode === "auto" && this.remoteHidden && !this.locked && !this.userUnlocked) this.hiddenMove();
      if (delta) this.enqueue([delta]);
      if (changes.length > 0) this.enqueue(changes, true);
    } else {
      this.lastPointer = { x: e.clientX, y: e.clientY };
      this.enqueue([this.position(e.clientX, e.clientY), ...changes], immediate || changes.length > 0);
    }
    if (changes.length > 0) this.settleRemoteCursor();
  }

  // Moving while the remote cursor is hidden asks for the lock after a while,
  // so that a short pass over the picture doesn't capture the mouse.
  private hiddenMove(): void {
    const now = this.now();
    if (this.hiddenMoveSince === null) this.hiddenMoveSince = now;
    else if (now - this.hiddenMoveSince >= HIDDEN_MOVE_MS && now >= this.lockRetryAt) this.requestLock();
  }

  private relativeMove(e: PointerEvent): InputEvent | null {
    const scale = this.locked && this.raw ? 1 : this.o.devicePixelRatio?.() || globalThis.devicePixelRatio || 1;
    this.frac.x += (e.movementX || 0) * scale;
    this.frac.y += (e.movementY || 0) * scale;
    const [dx, dy] = takeWhole(this.frac);
    return dx || dy ? { type: "mouseDelta", dx, dy } : null;
  }

  private position(clientX: number, clientY: number): InputEvent {
    if (this.o.locate) {
      const { x, y, stream } = this.o.locate(clientX, clientY);
      return stream ? { type: "mouseMove", x, y, stream } : { type: "mouseMove", x, y };
    }
    const r = this.canvas.getBoundingClientRect();
    return {
      type: "mouseMove",
      x: clamp01((clientX - r.left) / Math.max(1, r.width)),
      y: clamp01((clientY - r.top) / Math.max(1, r.height)),
    };
  }

  /** Re-sends the pointer's position after the picture moved under it. */
  repoint(p?: { x: number; y: number }): void {
    if (p) this.lastPointer = { x: p.x, y: p.y };
    if (this._interactive && !this.relative && !this.gamePaused && this.lastPointer) {
      this.enqueue([this.position(this.lastPointer.x, this.lastPointer.y)]);
    }
  }

  // ---- wheel ----

  private onWheel(e: WheelEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    e.stopPropagation();
    if (this.gamePaused) return;
    const f = WHEEL_FACTOR[e.deltaMode] ?? WHEEL_FACTOR[0];
    this.wheel.x += e.deltaX * f;
    this.wheel.y -= e.deltaY * f;
    // What lies beyond the clamp is dropped, not carried into later steps.
    const [dx, dy] = takeWhole(this.wheel);
    if (dx || dy) this.enqueue([{ type: "wheel", dx: clampWheel(dx), dy: clampWheel(dy) }], true);
  }

  // ---- remote cursor ----

  setRemoteCursorHidden(hidden: boolean): void {
    this.remoteHiddenNow = hidden;
    if (hidden || !this.remoteHidden || this.buttons === 0) this.applyRemoteCursor(hidden);
  }

  // A cursor that reappears while a button is held waits for the release, so a
  // drag steered by relative movement isn't turned absolute half-way.
  private settleRemoteCursor(): void {
    if (this.buttons === 0 && this.remoteHiddenNow !== this.remoteHidden) this.applyRemoteCursor(this.remoteHiddenNow);
  }

  private applyRemoteCursor(hidden: boolean): void {
    if (hidden === this.remoteHidden) return;
    this.remoteHidden = hidden;
    this.hiddenMoveSince = null;
    if (this._mode === "auto") {
      if (hidden) {
        if (this._interactive && this.buttons !== 0 && !this.userUnlocked) this.requestLock();
      } else {
        this.userUnlocked = false;
        this.freeLock();
      }
    }
    this.frac = { x: 0, y: 0 };
    this.changed();
  }

  // ---- modes ----

  setMode(mode: MouseMode, notify = true): void {
    if (mode !== "game") this.lastMode = mode;
    if (mode === this._mode) {
      if (mode === "game") this.requestLock();
      return;
    }
    this._mode = mode;
    this.userUnlocked = false;
    this.hiddenMoveSince = null;
    this.frac = { x: 0, y: 0 };
    if (mode === "game") this.requestLock();
    else if (mode === "desktop" || !this.remoteHidden) this.freeLock();
    this.changed();
    if (notify) this.o.onMouseMode?.(mode);
  }

  toggleGame(): void {
    this.setMode(this._mode === "game" ? this.lastMode : "game");
  }

  // ---- pointer lock ----

  private requestLock(): void {
    if (!this._interactive || this.locked || this.lockPending || !this.canLock) return;
    this.lockPending = true;
    const settle = () => void (this.lockPending = false);
    let asked: unknown;
    try {
      asked = (this.canvas.requestPointerLock as (o?: object) => unknown)({ unadjustedMovement: true });
    } catch {
      settle();
      return;
    }
    if (!(asked instanceof Promise)) {
      // The old form answers through the lock events only.
      this.raw = false;
      return;
    }
    this.raw = true;
    asked.then(settle, (err: unknown) => {
      if ((err as { name?: string })?.name !== "NotSupportedError") return settle();
      this.raw = false;
      try {
        Promise.resolve(this.canvas.requestPointerLock()).then(settle, settle);
      } catch {
        settle();
      }
    });
  }

  private freeLock(): void {
    if (!this.locked) return;
    this.unlocking = true;
    this.doc.exitPointerLock();
  }

  private lockChange(): void {
    const locked = this.locked;
    if (!locked && !this.hadLock) return;
    this.hadLock = locked;
    this.lockPending = false;
    this.frac = { x: 0, y: 0 };
    if (!locked && !this.unlocking && this._mode === "auto" && this.remoteHidden) this.userUnlocked = true;
    this.unlocking = false;
    this.changed();
  }

  private lockError(): void {
    this.lockPending = false;
    this.lockRetryAt = this.now() + LOCK_RETRY_MS;
    this.changed();
  }

  // ---- keyboard ----

  private keyDown(e: KeyboardEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    e.stopPropagation();
    const code = codeOf(e);
    if (!code) return;
    if (this.pressed.size === 0) this.swapForChord = this.o.shouldSwapCtrlCommand?.() ?? false;
    if (code === "KeyM" && e.ctrlKey && e.altKey && e.shiftKey && !e.metaKey) {
      if (!e.repeat) this.toggleGame();
      this.swallowed.add(code);
      return;
    }
    if (code === "Escape" && (this.escHeld || this.locked)) {
      if (e.repeat) return;
      this.startEsc();
    }
    if (e.repeat && !this.pressed.has(code)) return;
    this.pressed.add(code);
    this.enqueue([{ type: "key", code: this.outgoing(code), down: true }], true);
  }

  private keyUp(e: KeyboardEvent): void {
    if (!this._interactive) return;
    e.preventDefault();
    e.stopPropagation();
    const code = codeOf(e);
    if (!code) return;
    if (this.swallowed.delete(code)) return;
    if (code === "Escape") this.cancelEsc();
    this.pressed.delete(code);
    this.enqueue([{ type: "key", code: this.outgoing(code), down: false }], true);
  }

  private outgoing(code: string): string {
    return this.swapForChord ? (SWAP[code] ?? code) : code;
  }

  private focusLost(): void {
    if (!this._interactive) return;
    this.cancelEsc();
    this.releaseAll();
  }

  // ---- Esc hold: the way out of a captured mouse ----

  private startEsc(): void {
    this.cancelEsc();
    this.escHeld = true;
    this.escTimer = setTimeout(() => {
      this.escTimer = null;
      this.escHeld = false;
      if (this.relative) this.release();
    }, ESC_HOLD_MS);
  }

  private cancelEsc(): void {
    if (this.escTimer !== null) clearTimeout(this.escTimer);
    this.escTimer = null;
    this.escHeld = false;
  }

  private release(): void {
    if (this._mode === "auto" && this.remoteHidden) this.userUnlocked = true;
    this.hiddenMoveSince = null;
    this.frac = { x: 0, y: 0 };
    this.freeLock();
    this.changed();
  }

  // ---- whole state ----

  releaseAll(): void {
    this.pressed.clear();
    this.buttons = 0;
    this.enqueue([{ type: "releaseAll" }], true);
    this.settleRemoteCursor();
  }

  focus(): void {
    this.canvas.focus({ preventScroll: true });
  }

  /** Forgets everything of a session that ended; flushes it scheduled do nothing. */
  reset(): void {
    this.generation++;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.scheduled = false;
    this.queue = [];
    this.pressed.clear();
    this.swallowed.clear();
    this.buttons = 0;
    this.wheel = { x: 0, y: 0 };
    this.frac = { x: 0, y: 0 };
    this.lastPointer = null;
    this.remoteHidden = false;
    this.remoteHiddenNow = false;
    this.userUnlocked = false;
    this.hiddenMoveSince = null;
    this.swallowing = false;
    this.cancelEsc();
    this.freeLock();
  }

  dispose(): void {
    this.reset();
    for (const [t, type, fn, opts] of this.listeners) t.removeEventListener(type, fn, opts);
  }
}

function codeOf(e: KeyboardEvent): string | null {
  if (e.code && e.code !== "Unidentified") return e.code;
  if (e.key === "Shift") return e.location === 2 ? "ShiftRight" : "ShiftLeft";
  return null;
}

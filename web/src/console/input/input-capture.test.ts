import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { InputCapture, type InputEvent, type InputOptions } from "./input-capture";

type LockStub = "locks" | "pending" | "errors" | "none";

// A capture on a div, with a pointer lock that does what the test chooses.
function setup(o: { lock?: LockStub; dpr?: number; swap?: () => boolean; connected?: () => boolean } = {}) {
  const canvas = document.createElement("div");
  canvas.tabIndex = 0;
  document.body.append(canvas);
  let lockEl: Element | null = null;
  Object.defineProperty(document, "pointerLockElement", { get: () => lockEl, configurable: true });
  const lockCalls = vi.fn();
  const lock = o.lock ?? "none";
  const fire = (type: string) => document.dispatchEvent(new Event(type));
  if (lock !== "none") {
    canvas.requestPointerLock = ((opts?: object) => {
      lockCalls(opts);
      if (lock === "locks") {
        lockEl = canvas;
        fire("pointerlockchange");
        return Promise.resolve();
      }
      if (lock === "errors") {
        fire("pointerlockerror");
        return Promise.reject(Object.assign(new Error("refused"), { name: "SecurityError" }));
      }
      return new Promise(() => {});
    }) as HTMLElement["requestPointerLock"];
  }
  document.exitPointerLock = () => {
    lockEl = null;
    fire("pointerlockchange");
  };
  const sent: InputEvent[][] = [];
  const options: InputOptions = {
    canvas,
    connected: o.connected ?? (() => true),
    send: (b) => sent.push(b),
    locate: (x, y) => ({ x: x / 100, y: y / 100, stream: x >= 100 ? 1 : 0 }),
    now: () => Date.now(),
    devicePixelRatio: () => o.dpr ?? 1,
    ...(o.swap ? { shouldSwapCtrlCommand: o.swap } : {}),
  };
  const input = new InputCapture(options);
  input.interactive = true;
  const ptr = (type: string, p: Record<string, number> = {}) =>
    canvas.dispatchEvent(
      Object.assign(new Event(type, { bubbles: true, cancelable: true }), {
        clientX: 0, clientY: 0, buttons: 0, button: -1, movementX: 0, movementY: 0, pointerId: 1, ...p,
      }),
    );
  const key = (type: "keydown" | "keyup", code: string, p: Partial<KeyboardEventInit> = {}) =>
    canvas.dispatchEvent(new KeyboardEvent(type, { code, bubbles: true, cancelable: true, ...p }));
  const all = () => sent.flat();
  const keys = () => all().filter((e) => e.type === "key").map((e) => `${e.code}${e.down ? "↓" : "↑"}`);
  return { canvas, input, sent, all, keys, ptr, key, lockCalls, isLocked: () => lockEl === canvas };
}

const tick = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = "";
});

describe("batching", () => {
  it("coalesces moves within 8 ms of a send into one position", async () => {
    const t = setup();
    t.ptr("pointermove", { clientX: 1, clientY: 1 });
    await tick();
    expect(t.sent).toEqual([[{ type: "mouseMove", x: 0.01, y: 0.01 }]]);
    for (let i = 2; i <= 11; i++) t.ptr("pointermove", { clientX: i, clientY: 5 });
    await vi.advanceTimersByTimeAsync(7);
    expect(t.sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.sent[1]).toEqual([{ type: "mouseMove", x: 0.11, y: 0.05 }]);
  });

  it("sends a press at once with the move before it; the next move waits 8 ms after that send", async () => {
    const t = setup();
    t.ptr("pointermove", { clientX: 150, clientY: 20 });
    t.ptr("pointerdown", { clientX: 150, clientY: 30, buttons: 1, button: 0 });
    await tick();
    expect(t.sent).toEqual([[{ type: "mouseMove", x: 1.5, y: 0.3, stream: 1 }, { type: "mouseButton", button: "left", down: true }]]);
    vi.advanceTimersByTime(3);
    t.ptr("pointermove", { clientX: 10, clientY: 10, buttons: 1 });
    await vi.advanceTimersByTimeAsync(4);
    expect(t.sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.sent[1]).toEqual([{ type: "mouseMove", x: 0.1, y: 0.1 }]);
  });

  it("flushes at 64 events, and drops what it can't send", async () => {
    let on = true;
    const t = setup({ connected: () => on });
    const many = Array.from({ length: 70 }, (_, i) => ({ type: "text", text: String(i) }));
    t.input.enqueue(many, true);
    expect(t.sent.map((b) => b.length)).toEqual([64]);
    await tick();
    expect(t.sent.map((b) => b.length)).toEqual([64, 6]);
    on = false;
    t.key("keydown", "KeyA");
    on = true;
    await tick();
    expect(t.sent).toHaveLength(2);
  });

  it("reset voids a scheduled flush and a pending timer", async () => {
    const t = setup();
    t.key("keydown", "KeyA");
    t.input.reset();
    await tick();
    expect(t.sent).toEqual([]);
    t.key("keydown", "KeyB");
    await tick();
    t.ptr("pointermove", { clientX: 5 });
    t.input.reset();
    await vi.advanceTimersByTimeAsync(20);
    expect(t.keys()).toEqual(["KeyB↓"]);
    expect(t.sent).toHaveLength(1);
  });
});

describe("wheel and relative movement", () => {
  it("turns wheel deltas into whole steps, carrying fractions and dropping what lies beyond the clamp", async () => {
    const t = setup();
    const wheels: [number, number][] = [];
    const wheel = async (deltaY: number, deltaMode: number) => {
      const before = t.all().length;
      t.canvas.dispatchEvent(new WheelEvent("wheel", { deltaY, deltaMode, cancelable: true }));
      await tick();
      const got = t.all().slice(before);
      wheels.push(got.length ? [got[0]!.dx as number, got[0]!.dy as number] : [0, 0]);
    };
    await wheel(1, 0);
    await wheel(1, 0);
    await wheel(3, 1);
    await wheel(-200, 2);
    await wheel(1, 0);
    // -200 pages leave a remainder of 0.6, so the next pixel step sends nothing.
    expect(wheels.map(([, dy]) => dy)).toEqual([-1, -1, -120, 32000, 0]);
  });

  it("scales relative movement by the device pixel ratio and carries the remainder", async () => {
    const t = setup({ dpr: 1.5 });
    t.input.setMode("game");
    expect(t.input.relative).toBe(true);
    for (let i = 0; i < 4; i++) {
      t.ptr("pointermove", { movementX: 1, movementY: 0 });
      await vi.advanceTimersByTimeAsync(10);
    }
    expect(t.all().map((e) => e.dx)).toEqual([1, 2, 1, 2]);
  });
});

describe("keyboard", () => {
  it("frees the mouse after Esc is held 1 s, sending Esc but not its repeats", async () => {
    const t = setup({ lock: "locks" });
    t.input.setMode("game");
    expect(t.isLocked()).toBe(true);
    expect(t.lockCalls).toHaveBeenCalledWith({ unadjustedMovement: true });
    t.key("keydown", "Escape");
    for (let i = 0; i < 5; i++) t.key("keydown", "Escape", { repeat: true });
    await vi.advanceTimersByTimeAsync(999);
    expect(t.isLocked()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.isLocked()).toBe(false);
    expect(t.input.gamePaused).toBe(true);
    t.key("keyup", "Escape");
    await tick();
    expect(t.keys()).toEqual(["Escape↓", "Escape↑"]);
  });

  it("Ctrl+Alt+Shift+M toggles game mode and swallows the M", async () => {
    const t = setup();
    const mods = { ctrlKey: true, altKey: true, shiftKey: true };
    t.key("keydown", "ControlLeft", { ctrlKey: true });
    t.key("keydown", "AltLeft", { ctrlKey: true, altKey: true });
    t.key("keydown", "ShiftLeft", mods);
    t.key("keydown", "KeyM", mods);
    t.key("keydown", "KeyM", { ...mods, repeat: true });
    t.key("keyup", "KeyM", mods);
    for (const c of ["ShiftLeft", "AltLeft", "ControlLeft"]) t.key("keyup", c);
    await tick();
    expect(t.input.mode).toBe("game");
    expect(t.keys()).toEqual(["ControlLeft↓", "AltLeft↓", "ShiftLeft↓", "ShiftLeft↑", "AltLeft↑", "ControlLeft↑"]);
  });

  it("swaps Ctrl and Command per chord, asked again when all keys are up", async () => {
    const answers = [true, false];
    const swap = vi.fn(() => answers.shift() ?? false);
    const t = setup({ swap });
    t.key("keydown", "ControlLeft");
    t.key("keydown", "KeyC");
    t.key("keyup", "KeyC");
    t.key("keyup", "ControlLeft");
    t.key("keydown", "ControlLeft");
    t.key("keyup", "ControlLeft");
    await tick();
    expect(t.keys()).toEqual(["MetaLeft↓", "KeyC↓", "KeyC↑", "MetaLeft↑", "ControlLeft↓", "ControlLeft↑"]);
    expect(swap).toHaveBeenCalledTimes(2);
  });

  it("names an unidentified Shift by its side, drops other unidentified keys and unsent repeats", async () => {
    const t = setup();
    t.key("keydown", "", { key: "Shift", location: 2 });
    t.key("keydown", "Unidentified", { key: "Shift", location: 1 });
    t.key("keydown", "", { key: "a" });
    t.key("keydown", "KeyQ", { repeat: true });
    t.key("keydown", "ShiftRight", { repeat: true });
    await tick();
    expect(t.keys()).toEqual(["ShiftRight↓", "ShiftLeft↓", "ShiftRight↓"]);
  });

  it("sends releaseAll when the picture loses the focus", async () => {
    const t = setup();
    t.key("keydown", "KeyA");
    t.canvas.dispatchEvent(new FocusEvent("blur"));
    await tick();
    expect(t.all().map((e) => e.type)).toEqual(["key", "releaseAll"]);
  });
});

describe("remote cursor and pointer lock", () => {
  it("keeps a hidden cursor's relative movement while a button is held", async () => {
    const t = setup();
    t.input.setRemoteCursorHidden(true);
    expect(t.input.relative).toBe(true);
    t.ptr("pointerdown", { buttons: 2, button: 2 });
    t.input.setRemoteCursorHidden(false);
    expect(t.input.relative).toBe(true);
    t.ptr("pointerup", { buttons: 0, button: 2 });
    expect(t.input.relative).toBe(false);
    await tick();
    expect(t.all().filter((e) => e.type === "mouseButton")).toEqual([
      { type: "mouseButton", button: "right", down: true },
      { type: "mouseButton", button: "right", down: false },
    ]);
  });

  it("a game-paused click asks for the lock and sends nothing until every button is up", async () => {
    const t = setup({ lock: "pending" });
    t.input.setMode("game");
    expect(t.input.gamePaused).toBe(true);
    t.ptr("pointerdown", { buttons: 1, button: 0 });
    t.ptr("pointerdown", { buttons: 3, button: 2 });
    t.ptr("pointermove", { buttons: 3, clientX: 5 });
    t.ptr("pointerup", { buttons: 2, button: 0 });
    expect(t.input.swallowing).toBe(true);
    t.ptr("pointerup", { buttons: 0, button: 2 });
    expect(t.input.swallowing).toBe(false);
    await tick();
    expect(t.sent).toEqual([]);
    expect(t.lockCalls).toHaveBeenCalledTimes(1);
  });

  it("asks for the lock after 300 ms of hidden movement, pausing 500 ms after a lock error", async () => {
    const t = setup({ lock: "errors" });
    t.input.setRemoteCursorHidden(true);
    const moveAt = async (ms: number) => {
      vi.setSystemTime(ms);
      t.ptr("pointermove", { movementX: 1 });
      await tick();
    };
    await moveAt(0);
    await moveAt(299);
    expect(t.lockCalls).toHaveBeenCalledTimes(0);
    await moveAt(300);
    expect(t.lockCalls).toHaveBeenCalledTimes(1);
    await moveAt(799);
    expect(t.lockCalls).toHaveBeenCalledTimes(1);
    await moveAt(800);
    expect(t.lockCalls).toHaveBeenCalledTimes(2);
  });

  it("a lock the user ends keeps auto mode absolute until the next click", async () => {
    const t = setup({ lock: "locks" });
    t.input.setRemoteCursorHidden(true);
    t.ptr("pointerdown", { buttons: 1, button: 0 });
    expect(t.isLocked()).toBe(true);
    t.ptr("pointerup", { buttons: 0, button: 0 });
    document.exitPointerLock();
    expect(t.input.userUnlocked).toBe(true);
    expect(t.input.relative).toBe(false);
    t.ptr("pointerdown", { buttons: 1, button: 0 });
    expect(t.input.userUnlocked).toBe(false);
    expect(t.input.relative).toBe(true);
  });
});

import { describe, expect, it, vi } from "vitest";
import type { RemoteSession } from "../session/remote-session";
import { presetSettings } from "../session/presets";
import { AppStore } from "../store";
import { createConnectFlow } from "./connect-flow";
import { createDeviceStore } from "./device-store";
import { createOperations } from "../operations";

// A session whose open the test settles.
function fakeSession(code: string, n: number) {
  let settle: { resolve(): void; reject(e: unknown): void } = { resolve() {}, reject() {} };
  const s = {
    id: `f${n}`,
    code,
    state: "connecting",
    hostName: "h",
    settings: presetSettings("balanced", "h264"),
    sid: null as number | null,
    disposed: false,
    reconnected: 0,
    paired: "",
    onConnected: null,
    onSettingsChange: null,
    onInputSettingsChange: null,
    open: () => new Promise<void>((resolve, reject) => (settle = { resolve, reject })),
    reconnect() {
      this.reconnected++;
    },
    pairWith(c: string) {
      this.paired = c;
    },
    dispose() {
      this.disposed = true;
      this.state = "closed";
    },
    setVisible() {},
    setForeground() {},
    serverConnected() {},
    hostOnline() {},
    refreshLayout() {},
    refreshCursor() {},
  };
  return { s, settle: () => settle };
}

function setup() {
  const store = new AppStore<RemoteSession>(null);
  const made: ReturnType<typeof fakeSession>[] = [];
  const devices = createDeviceStore(store as unknown as AppStore, async () => []);
  const save = vi.spyOn(devices, "saveAfterConnection");
  const flow = createConnectFlow(store, devices, (code) => {
    const f = fakeSession(code, made.length + 1);
    made.push(f);
    return f.s as unknown as RemoteSession;
  });
  const win = { destroy: vi.fn(async () => {}), switchToHost: vi.fn(async () => {}), setWindowFullscreen: vi.fn(async () => {}), pageFullscreen: false };
  const ops = createOperations(store, flow, devices, win);
  return { store, flow, made, save, ops, win };
}

const settings = presetSettings("balanced", "h264");
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("connect flow", () => {
  it("adds the session once it opens, saving a connected one", async () => {
    const t = setup();
    const opening = t.flow.openSession("123456", settings);
    expect(t.store.get().draft).toMatchObject({ busy: true, digits: ["1", "2", "3", "4", "5", "6"] });
    await t.flow.openSession("654321", settings);
    expect(t.made).toHaveLength(1);
    t.made[0]!.s.sid = 3;
    t.made[0]!.settle().resolve();
    await opening;
    expect(t.store.get().sessions.map((s) => s.code)).toEqual(["123456"]);
    expect(t.store.get().draft).toBeNull();
    expect(t.save).toHaveBeenCalledTimes(1);
    expect(t.flow.pending).toBeNull();
  });

  it("shows an open code's tab, reconnecting it when closed, through pairWith with a pairing code", async () => {
    const t = setup();
    const opening = t.flow.openSession("123456", settings);
    t.made[0]!.settle().resolve();
    await opening;
    t.store.newTab();
    t.made[0]!.s.state = "closed";
    await t.flow.openSession("123456", settings, { pairing: "999999" });
    expect(t.store.get().view).toBe("f1");
    expect(t.store.get().draft).toBeNull();
    expect(t.made[0]!.s.paired).toBe("999999");
    expect(t.made).toHaveLength(1);
  });

  it("puts a failure in the draft", async () => {
    const t = setup();
    const opening = t.flow.openSession("123456", settings);
    t.made[0]!.settle().reject({ kind: "codeNotFound" });
    await opening;
    expect(t.made[0]!.s.disposed).toBe(true);
    expect(t.store.get().draft).toMatchObject({ busy: false, error: { kind: "codeNotFound" } });
  });

  it("disposes a late success after the form's tab was closed", async () => {
    const t = setup();
    const first = t.flow.openSession("111111", settings);
    t.made[0]!.settle().resolve();
    await first;
    t.store.newTab();
    const second = t.flow.openSession("222222", settings);
    t.ops.closeTab("new");
    t.made[1]!.settle().resolve();
    await second;
    expect(t.made[1]!.s.disposed).toBe(true);
    expect(t.store.get().sessions.map((s) => s.code)).toEqual(["111111"]);
  });
});

describe("operations", () => {
  it("asks before closing with live sessions, and closes at once without", async () => {
    const t = setup();
    expect(t.ops.requestCloseConsole()).toBe(true);
    const opening = t.flow.openSession("123456", settings);
    t.made[0]!.settle().resolve();
    await opening;
    t.made[0]!.s.state = "live";
    expect(t.ops.requestCloseConsole()).toBe(false);
    expect(t.store.get().confirm).toEqual({ kind: "close", sessions: 1 });
    await t.ops.confirmAction("close");
    expect(t.store.get().confirm).toBeNull();
    expect(t.win.destroy).toHaveBeenCalled();
  });

  it("switches to host at once with no live session", async () => {
    const t = setup();
    t.ops.requestSwitchToHost();
    await tick();
    expect(t.win.switchToHost).toHaveBeenCalled();
  });

  it("reopens the last closed connection", async () => {
    const t = setup();
    const opening = t.flow.openSession("123456", settings);
    t.made[0]!.settle().resolve();
    await opening;
    t.ops.closeTab("f1");
    expect(t.store.get().recent[0]!.code).toBe("123456");
    t.ops.reopenLastClosed();
    expect(t.made).toHaveLength(2);
    expect(t.made[1]!.s.code).toBe("123456");
  });
});

import { describe, expect, it } from "vitest";
import { AppStore, liveSessionCount, readPreferences, serverIndicatorState, tabOrder, type StoreSession } from "./store";
import { alwaysSuppressed, handleShortcut, type KeyLike } from "./shortcuts";
import { presetSettings } from "./session/presets";

class FakeSession implements StoreSession {
  state = "live";
  hostName: string;
  settings = presetSettings("balanced", "h264");
  disposed = false;
  visible = false;
  foreground = false;
  calls: string[] = [];
  constructor(
    readonly id: string,
    readonly code: string,
  ) {
    this.hostName = `host ${code}`;
  }
  dispose() {
    this.disposed = true;
  }
  setVisible(on: boolean) {
    this.visible = on;
  }
  setForeground(on: boolean) {
    this.foreground = on;
  }
  serverConnected() {
    this.calls.push("serverConnected");
  }
  hostOnline(code: unknown) {
    this.calls.push(`hostOnline ${String(code)}`);
  }
  refreshLayout() {
    this.calls.push("refreshLayout");
  }
  refreshCursor() {
    this.calls.push("refreshCursor");
  }
}

function memoryStorage(values: Record<string, string> = {}) {
  return {
    values,
    getItem: (k: string) => values[k] ?? null,
    setItem: (k: string, v: string) => void (values[k] = v),
  };
}

function storeWith(n: number) {
  const store = new AppStore<FakeSession>(memoryStorage());
  const sessions = Array.from({ length: n }, (_, i) => new FakeSession(`s${i + 1}`, `00000${i + 1}`));
  for (const s of sessions) store.add(s);
  return { store, sessions };
}

describe("app store", () => {
  it("closing the only session shows a fresh form and remembers the session first", () => {
    const { store, sessions } = storeWith(1);
    expect(store.get().draft).toBeNull();
    store.remove("s1");
    expect(sessions[0]!.disposed).toBe(true);
    expect(store.get().view).toBe("new");
    expect(store.get().draft).not.toBeNull();
    expect(store.get().recent[0]).toMatchObject({ code: "000001", name: "host 000001" });
  });

  it("closing the shown session moves right, else to the form, else left", () => {
    const { store } = storeWith(3);
    store.setView("s2");
    store.remove("s2");
    expect(store.get().view).toBe("s3");
    store.newTab();
    store.setView("s3");
    store.remove("s3");
    expect(store.get().view).toBe("new");
    store.closeDraft();
    expect(store.get().view).toBe("s1");
    const { store: other } = storeWith(2);
    other.remove("s2");
    expect(other.get().view).toBe("s1");
  });

  it("keeps eight recent connections and drops a code that is opened again", () => {
    const { store } = storeWith(10);
    for (let i = 1; i <= 9; i++) store.remove(`s${i}`);
    expect(store.get().recent.map((r) => r.code)).toEqual(
      ["000009", "000008", "000007", "000006", "000005", "000004", "000003", "000002"],
    );
    store.add(new FakeSession("s11", "000005"));
    expect(store.get().recent.map((r) => r.code)).not.toContain("000005");
  });

  it("shows the grid tab from two sessions, or while it is the view; cycle wraps", () => {
    const { store } = storeWith(1);
    store.newTab();
    expect(tabOrder(store.get())).toEqual(["s1", "new"]);
    store.cycle(1);
    expect(store.get().view).toBe("s1");
    store.cycle(1);
    expect(store.get().view).toBe("new");
    store.cycle(-1);
    expect(store.get().view).toBe("s1");
    store.setView("grid");
    expect(tabOrder(store.get())).toEqual(["grid", "s1", "new"]);
  });

  it("selects tabs by number: 9 is the last, a missing one does nothing", () => {
    const { store } = storeWith(2);
    store.newTab();
    expect(tabOrder(store.get())).toEqual(["grid", "s1", "s2", "new"]);
    store.selectTab(9);
    expect(store.get().view).toBe("new");
    store.selectTab(2);
    expect(store.get().view).toBe("s1");
    store.selectTab(5);
    expect(store.get().view).toBe("s1");
  });

  it("syncs visibility on every change", () => {
    const { store, sessions } = storeWith(2);
    expect(sessions.map((s) => [s.visible, s.foreground])).toEqual([[false, false], [true, true]]);
    store.setView("grid");
    expect(sessions.map((s) => [s.visible, s.foreground])).toEqual([[true, false], [true, false]]);
  });

  it("tracks the relay state, and tells sessions when it comes back", () => {
    const { store, sessions } = storeWith(1);
    expect(serverIndicatorState(store.get())).toBe("connecting");
    store.setServer({ state: "disconnected", reason: { kind: "serverLost", detail: "x" } });
    store.setServer({ state: "connecting" });
    expect(serverIndicatorState(store.get())).toBe("offline");
    store.setServer({ state: "connected" });
    store.setServer({ state: "connected" });
    expect(serverIndicatorState(store.get())).toBe("connected");
    expect(sessions[0]!.calls).toEqual(["serverConnected"]);
  });

  it("immersive mode ends with the form or the grid, and with a view change on removal", () => {
    const { store } = storeWith(2);
    store.setImmersive(true);
    store.setView("s1");
    expect(store.get().immersive).toBe(true);
    store.remove("s2");
    expect(store.get().immersive).toBe(true);
    store.setView("grid");
    expect(store.get().immersive).toBe(false);
  });

  it("counts live sessions", () => {
    const { store, sessions } = storeWith(3);
    sessions[1]!.state = "closed";
    expect(liveSessionCount(store.get())).toBe(2);
  });
});

describe("preferences", () => {
  it.each([
    [{}, { enhance: "off", localCursor: true, scrollStyle: "auto" }],
    [{ "quillet.enhance": "high", "quillet.localCursor": "0", "quillet.scrollStyle": "edge" }, { enhance: "high", localCursor: false, scrollStyle: "edge" }],
    [{ "quillet.enhance": "ultra", "quillet.localCursor": "no", "quillet.scrollStyle": "x" }, { enhance: "off", localCursor: true, scrollStyle: "auto" }],
  ])("%j reads as %j", (values, prefs) => {
    expect(readPreferences(memoryStorage(values))).toEqual(prefs);
  });

  it("a storage that throws gives the defaults, and writes follow changes", () => {
    const broken = { getItem: () => { throw new Error("no"); }, setItem: () => { throw new Error("no"); } };
    expect(readPreferences(broken)).toEqual({ enhance: "off", localCursor: true, scrollStyle: "auto" });
    const storage = memoryStorage();
    const store = new AppStore<FakeSession>(storage);
    const s = new FakeSession("s1", "123456");
    store.add(s);
    store.setEnhance("medium");
    store.setEnhance("medium");
    store.setLocalCursor(false);
    expect(storage.values).toEqual({ "quillet.enhance": "medium", "quillet.localCursor": "0" });
    expect(s.calls).toEqual(["refreshLayout", "refreshCursor"]);
  });
});

describe("keys", () => {
  const key = (o: Partial<KeyLike>): KeyLike => ({ key: "", code: "", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...o });

  it.each([
    [key({ key: "F5" }), true],
    [key({ key: "r", ctrlKey: true }), true],
    [key({ key: "P", metaKey: true }), true],
    [key({ key: "u", ctrlKey: true, shiftKey: true }), true],
    [key({ key: "r" }), false],
    [key({ key: "t", ctrlKey: true }), false],
  ])("suppresses %j: %s", (e, yes) => {
    expect(alwaysSuppressed(e)).toBe(yes);
  });

  it.each([
    [key({ key: "Tab", ctrlKey: true }), "cycle 1"],
    [key({ key: "Tab", ctrlKey: true, shiftKey: true }), "cycle -1"],
    [key({ key: "PageUp", ctrlKey: true, shiftKey: true }), "cycle -1"],
    [key({ key: "T", code: "KeyT", ctrlKey: true, shiftKey: true }), "reopen"],
    [key({ key: "t", ctrlKey: true }), "new"],
    [key({ key: "w", ctrlKey: true }), "close"],
    [key({ key: "W", ctrlKey: true, shiftKey: true }), null],
    [key({ key: "5", code: "Digit5", ctrlKey: true }), "select 5"],
    [key({ key: "5", code: "Numpad5", ctrlKey: true }), null],
    [key({ key: "t", ctrlKey: true, altKey: true }), null],
    [key({ key: "t", metaKey: true, ctrlKey: true }), null],
  ])("%j → %s", (e, action) => {
    const done: string[] = [];
    const handled = handleShortcut(e, {
      cycle: (n) => done.push(`cycle ${n}`),
      newTab: () => done.push("new"),
      reopenLastClosed: () => done.push("reopen"),
      closeCurrentTab: () => done.push("close"),
      selectTab: (n) => done.push(`select ${n}`),
    });
    expect(handled).toBe(action !== null);
    expect(done).toEqual(action === null ? [] : [action]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { presetSettings } from "../session/presets";
import { AppStore, type StoreSession } from "../store";
import { createDeviceStore } from "./device-store";
import type { Device } from "./devices";

const dev = (code: string, lastUsed: number): Device => ({
  code, alias: null, name: "", os: "", resume: null, lastUsed, quality: null, mouse: null, swapCtrlCommand: false, hostKey: null,
});
const session = (code: string) =>
  ({ code, hostName: "pc", hostOs: "Linux", resumeToken: Array(16).fill(2), hostKey: "k", mouseMode: "game", swapCtrlCommand: false, settings: presetSettings("balanced", "h264") }) as unknown as StoreSession;

// A device store whose load and saves finish when the test says.
function setup(load: () => Promise<unknown>) {
  const store = new AppStore(null);
  const writes: string[][] = [];
  let finish: (ok: boolean) => void = () => {};
  const save = vi.fn(
    (list: Device[]) =>
      new Promise((res, rej) => {
        writes.push(list.map((d) => d.code));
        finish = (ok) => (ok ? res(undefined) : rej(new Error("disk full")));
      }),
  );
  const devices = createDeviceStore(store, load, save, () => 1000);
  const codes = () => (store.get().devices as Device[]).map((d) => d.code);
  return { store, devices, save, writes, codes, finish: (ok = true) => finish(ok) };
}
const settle = () => vi.advanceTimersByTimeAsync(0);

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  vi.useFakeTimers();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  warn.mockRestore();
});

describe("device store", () => {
  it.each([
    ["a failed load", () => Promise.reject(new Error("no"))],
    ["an answer that isn't a list", async () => ({ devices: [] })],
  ])("after %s keeps changes in the page and never writes", async (_name, load) => {
    const t = setup(load);
    await t.devices.load();
    t.devices.saveAfterConnection(session("123456"));
    t.devices.forget("123456");
    await settle();
    expect(t.save).not.toHaveBeenCalled();
    expect(t.store.get().devicesSaved).toBe(false);
    expect(warn).toHaveBeenCalledWith("can't load the saved devices", expect.anything());
  });

  it("keeps devices connected before the load and stores the merge at once", async () => {
    let answer: (v: unknown) => void = () => {};
    const t = setup(() => new Promise((r) => (answer = r)));
    const loading = t.devices.load();
    t.devices.saveAfterConnection(session("123456"));
    expect(t.save).not.toHaveBeenCalled();
    answer([{ ...dev("123456", 5), alias: "stale" }, dev("222222", 2000), dev("333333", 3)]);
    await loading;
    expect(t.codes()).toEqual(["222222", "123456", "333333"]);
    expect(t.devices.find("123456")).toMatchObject({ alias: null, name: "pc", os: "Linux", resume: Array(16).fill(2), mouse: "game" });
    expect(t.writes).toEqual([["222222", "123456", "333333"]]);
  });

  it("writes one at a time: a burst during a write ends in one more, a failed one isn't retried", async () => {
    const t = setup(async () => [dev("111111", 1), dev("222222", 2), dev("333333", 3)]);
    await t.devices.load();
    expect(t.save).not.toHaveBeenCalled();
    t.devices.forget("111111");
    t.devices.forget("222222");
    t.devices.rename("333333", "Desk");
    expect(t.writes).toEqual([["333333", "222222"]]);
    t.finish();
    await settle();
    expect(t.writes).toEqual([["333333", "222222"], ["333333"]]);
    t.finish(false);
    await settle();
    expect(t.writes).toHaveLength(2);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("can't save the devices", expect.anything());
  });

  it("stops waiting for a write after 1500 ms", async () => {
    const t = setup(async () => [dev("111111", 1)]);
    await t.devices.load();
    t.devices.forget("111111");
    let waited = false;
    void t.devices.waitForSaves().then(() => (waited = true));
    await vi.advanceTimersByTimeAsync(1499);
    expect(waited).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(waited).toBe(true);
  });
});

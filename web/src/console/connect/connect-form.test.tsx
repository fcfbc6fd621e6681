import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../../lib/i18n";
import type { ConsolePage } from "../console-page";
import { AppStore } from "../store";
import { DeviceList } from "./device-list";
import { createDeviceStore } from "./device-store";
import type { Device } from "./devices";
import { NewConnection } from "./new-connection";

const dev = (code: string, lastUsed: number, name = `pc-${code}`): Device => ({
  code, alias: null, name, os: "Linux", resume: null, lastUsed, quality: null, mouse: null, swapCtrlCommand: false, hostKey: null,
});

// The form and the list over a real store and device glue; the connect flow
// records what it is asked.
async function setup(saved: Device[] = [], connected = true) {
  changeLanguage("en");
  const store = new AppStore(null);
  const devices = createDeviceStore(store, async () => saved);
  await devices.load();
  if (connected) store.setServer({ state: "connected" });
  const openSession = vi.fn(async () => {});
  const page = { store, devices, flow: { openSession } } as unknown as ConsolePage;
  render(
    <>
      <NewConnection page={page} />
      <DeviceList page={page} />
    </>,
  );
  const box = (n: number) => screen.getByLabelText(`Digit ${n}`) as HTMLInputElement;
  const code = () => [1, 2, 3, 4, 5, 6].map((n) => box(n).value || "_").join("");
  const button = () => screen.getByRole("button", { name: /Connect|Waiting|Connecting/ }) as HTMLButtonElement;
  return { store, devices, openSession, box, code, button };
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("NewConnection", () => {
  it("takes typed digits box by box and connects only with a valid code", async () => {
    const t = await setup();
    expect(document.activeElement).toBe(t.box(1));
    for (const d of "012345") fireEvent.keyDown(document.activeElement!, { key: d });
    expect(t.code()).toBe("012345");
    expect(t.button().disabled).toBe(true);
    fireEvent.keyDown(t.box(1), { key: "9" });
    expect(t.button().disabled).toBe(false);
    fireEvent.keyDown(t.box(6), { key: "Enter" });
    expect(t.openSession).toHaveBeenCalledWith("912345", expect.objectContaining({ fps: 30 }), {});
  });

  it("fills from a paste, replaces a digit and steps back with Backspace", async () => {
    const t = await setup();
    fireEvent.paste(t.box(3), { clipboardData: { getData: () => "123456 654321" } });
    expect(t.code()).toBe("123456");
    expect((screen.getByPlaceholderText("000 000") as HTMLInputElement).value).toBe("654321");
    fireEvent.keyDown(t.box(4), { key: "9" });
    expect([t.code(), document.activeElement]).toEqual(["123956", t.box(5)]);
    fireEvent.keyDown(t.box(3), { key: "Backspace" });
    fireEvent.keyDown(t.box(3), { key: "Backspace" });
    expect([t.code(), document.activeElement]).toEqual(["1__956", t.box(2)]);
    fireEvent.keyDown(t.box(2), { key: "End" });
    expect(document.activeElement).toBe(t.box(6));
  });

  it("shows and focuses the pairing field after a pairing problem, and sends six pairing digits", async () => {
    const t = await setup();
    fireEvent.paste(t.box(1), { clipboardData: { getData: () => "123 456" } });
    expect(screen.queryByPlaceholderText("000 000")).toBeNull();
    act(() => t.store.patchDraft({ error: { kind: "pairingRequired" } }));
    const field = screen.getByPlaceholderText("000 000") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(screen.getByRole("alert").textContent).not.toBe("");
    fireEvent.change(field, { target: { value: "111 2223" } });
    expect(field.value).toBe("111222");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(t.openSession).toHaveBeenCalledWith("123456", expect.anything(), { pairing: "111222" });
  });

  it("after another failure focuses the last box; Delete and clear empty boxes", async () => {
    const t = await setup();
    fireEvent.paste(t.box(1), { clipboardData: { getData: () => "123456" } });
    t.box(1).focus();
    act(() => t.store.patchDraft({ error: { kind: "hostOffline" } }));
    expect(document.activeElement).toBe(t.box(6));
    expect(screen.queryByPlaceholderText("000 000")).toBeNull();
    fireEvent.keyDown(t.box(2), { key: "Delete" });
    expect([t.code(), t.store.get().draft!.error]).toEqual(["1_3456", null]);
    fireEvent.click(screen.getByText("Clear"));
    expect([t.code(), document.activeElement]).toEqual(["______", t.box(1)]);
  });

  it("waits for the server before it connects, and names a saved device", async () => {
    const t = await setup([{ ...dev("123456", 1), alias: "Desk" }], false);
    fireEvent.paste(t.box(1), { clipboardData: { getData: () => "123456" } });
    expect(t.button().disabled).toBe(true);
    expect(t.button().textContent).toBe("Waiting for the server…");
    expect(screen.getByText("Saved device: Desk")).toBeTruthy();
  });
});

describe("DeviceList", () => {
  it.each([
    [6, false],
    [7, true],
  ])("with %d devices shows a search: %s", async (n, search) => {
    await setup(Array.from({ length: n }, (_, i) => dev(String(100001 + i), i)));
    expect(screen.queryByPlaceholderText("Search devices") !== null).toBe(search);
  });

  it("undoes a forget in place within 6 s; the only device's section stays until the bar goes", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const t = await setup([dev("111111", 3), dev("222222", 2), dev("333333", 1)]);
    const names = () => screen.queryAllByText(/^pc-/).map((e) => e.textContent);
    fireEvent.click(screen.getAllByTitle("Forget")[1]!);
    expect(names()).toEqual(["pc-111111", "pc-333333"]);
    act(() => void vi.advanceTimersByTime(5999));
    fireEvent.click(screen.getByText("Undo"));
    expect(names()).toEqual(["pc-111111", "pc-222222", "pc-333333"]);
    act(() => t.devices.forget("111111"));
    act(() => t.devices.forget("222222"));
    fireEvent.click(screen.getAllByTitle("Forget")[0]!);
    expect(screen.getByRole("status").textContent).toContain("pc-333333");
    expect(screen.getByText("No device matches")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(6000));
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByText(/No devices yet/)).toBeTruthy();
  });

  it("renames one row, and opens a device with its own quality", async () => {
    const t = await setup([dev("111111", 2), dev("222222", 1)]);
    fireEvent.click(screen.getAllByTitle("Rename")[0]!);
    const field = document.activeElement as HTMLInputElement;
    expect(field.value).toBe("pc-111111");
    fireEvent.change(field, { target: { value: "Desk" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(t.devices.find("111111")!.alias).toBe("Desk");
    fireEvent.click(screen.getByText("Desk"));
    expect(t.openSession).toHaveBeenCalledWith("111111", expect.objectContaining({ codec: "h264" }));
  });
});

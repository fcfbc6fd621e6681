import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../../../lib/i18n";
import type { Codec } from "../../../lib/media";
import type { SessionEvent, ViewHandle } from "../../client";
import { AppStore } from "../../store";
import { ManualClock } from "../../worker/testing";
import { presetSettings, type QualitySettings } from "../presets";
import { RemoteSession, type SessionEnv } from "../remote-session";
import { BITRATE_REST_MS, QualityPanel } from "./quality-panel";

const display = { index: 0, name: "A", primary: true, width: 1920, height: 1080, x: 0, y: 0 };

// A live session over a fake page link, with its panel open; `layouts` are
// the areas and levels the session gives its worker view.
async function setup(o: { settings?: QualitySettings; decoders?: Codec[]; hostCodecs?: Codec[] } = {}) {
  changeLanguage("en");
  const clock = new ManualClock();
  const commands: Record<string, unknown>[] = [];
  const layouts: string[] = [];
  let onEvent: (e: SessionEvent) => void = () => {};
  const view = new Proxy(
    {},
    {
      get: (_t, k) =>
        k === "id" ? 1 : k === "setLayout" ? (_s: number, _a: unknown, level: string) => layouts.push(level) : () => {},
    },
  ) as ViewHandle;
  const stored = new Map<string, string>();
  const store = new AppStore<RemoteSession>({ getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) });
  store.setDecoders(o.decoders ?? ["h264"]);
  const env: SessionEnv = {
    remoteList: async () => [],
    remoteRead: async () => new Uint8Array(0),
    remoteClose: () => {},
    connect: async (_code, _options, _view, handler) => {
      onEvent = handler;
      return { sid: 3, resume: [1], hostKey: "k", safety: "1", hostName: "lab-pc", hostOs: "Linux" };
    },
    command: async (c) => void commands.push(c),
    makeView: () => view,
    decoders: () => store.get().decoders,
    dropDecoder() {},
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    audio: { enable() {}, disable() {} },
    mic: { start: async () => {}, stop() {} },
    preferences: () => store.get(),
  };
  const session = new RemoteSession("123456", o.settings ?? presetSettings("balanced", "h264"), env);
  await session.connect();
  store.add(session);
  const event = (e: SessionEvent) => act(() => onEvent(e));
  event({ type: "hello", platform: "linux", displays: [display], codecs: o.hostCodecs ?? ["h264", "h265", "av1"] });
  const host = document.createElement("div");
  document.body.append(host);
  session.attach(host);
  session.setInteractive(true);
  const onClose = vi.fn();
  const panel = () => (
    <div>
      <QualityPanel session={session} store={store} onClose={onClose} done={onClose} toast={onClose} />
    </div>
  );
  const r = render(panel());
  session.subscribe(() => r.rerender(panel()));
  const group = (name: string) => within(screen.getByRole("group", { name }));
  const pressed = (name: string) =>
    group(name)
      .getAllByRole("button")
      .filter((b) => b.getAttribute("aria-pressed") === "true")
      .map((b) => b.textContent);
  const settingsSent = () => commands.filter((c) => c.cmd === "settings").map((c) => c.settings as QualitySettings);
  return { session, store, stored, layouts, event, group, pressed, settingsSent };
}

afterEach(() => {
  cleanup();
  document.body.innerHTML = "";
  vi.useRealTimers();
});

describe("quality panel", () => {
  it("marks the preset whatever the codec and adaptive switch, and custom settings with a button that can't be pressed", async () => {
    const t = await setup({
      settings: { fps: 60, bitrateKbps: 16000, maxShort: 1440, adaptive: false, codec: "av1" },
      decoders: ["h264", "h265", "av1"],
    });
    expect(t.pressed("Preset")).toEqual(["HD"]);
    expect([t.pressed("Resolution"), t.pressed("Frame rate")]).toEqual([["1440p"], ["60"]]);
    fireEvent.click(t.group("Resolution").getByRole("button", { name: "1080p" }));
    expect(t.settingsSent().at(-1)).toMatchObject({ fps: 60, bitrateKbps: 16000, maxShort: 1080, adaptive: false, codec: "av1" });
    expect(t.pressed("Preset")).toEqual(["Custom"]);
    const custom = t.group("Preset").getByRole("button", { name: "Custom" }) as HTMLButtonElement;
    expect(custom.disabled).toBe(true);
    // A preset keeps the codec and brings its own values.
    fireEvent.click(t.group("Preset").getByRole("button", { name: "Data saver" }));
    expect(t.session.settings).toEqual(presetSettings("saver", "av1"));
    fireEvent.click(t.group("Frame rate").getByRole("button", { name: "15" }));
    fireEvent.click(screen.getByRole("switch"));
    expect(t.settingsSent().at(-1)).toMatchObject({ fps: 15, adaptive: false, maxShort: 720, codec: "av1" });
  });

  it("sends a drag across the bit-rate range once, 250 ms after the last move, and follows the session's value", async () => {
    vi.useFakeTimers();
    const t = await setup();
    const slider = screen.getByLabelText(/Bit rate/) as HTMLInputElement;
    const before = t.settingsSent().length;
    for (const position of [0, 20, 40, 60, 80, 100, 70, 39]) {
      fireEvent.change(slider, { target: { value: String(position) } });
      act(() => void vi.advanceTimersByTime(BITRATE_REST_MS - 1));
    }
    expect(t.settingsSent().length).toBe(before);
    expect(document.querySelector(".bitrate-value")!.textContent).toBe("3.9 Mbps");
    act(() => void vi.advanceTimersByTime(1));
    expect(t.settingsSent().slice(before).map((s) => s.bitrateKbps)).toEqual([3900]);
    // A preset chosen meanwhile moves the slider with the session.
    fireEvent.click(t.group("Preset").getByRole("button", { name: "HD" }));
    expect([slider.value, document.querySelector(".bitrate-value")!.textContent]).toEqual(["65.5", "16 Mbps"]);
  });

  it("marks the codec the host encodes, and disables the ones that can't be used with the reason", async () => {
    const t = await setup({ settings: presetSettings("balanced", "av1"), decoders: ["h264", "h265"], hostCodecs: ["h265", "av1"] });
    // av1 can't be decoded here, so the session fell back to h265 on the hello.
    t.event({ type: "encoder", stream: 0, codec: "h265", name: "x265", hardware: false, width: 1280, height: 720 });
    expect(t.pressed("Codec")).toEqual(["H.265 / HEVC"]);
    const titles = t.group("Codec").getAllByRole("button").map((b) => [b.textContent, (b as HTMLButtonElement).disabled, b.title]);
    expect(titles).toEqual([
      ["AV1", true, "This computer can't decode it"],
      ["H.265 / HEVC", false, "H.265: sharper at the same bit rate, needs hardware support"],
      ["H.264", false, "H.264: decoded everywhere, the safe choice"],
    ]);
    t.session.settings = { ...t.session.settings, codec: "av1" };
    t.event({ type: "encoder", stream: 0, codec: "h265", name: "x265", hardware: false, width: 1280, height: 720 });
    expect(t.pressed("Codec")).toEqual(["H.265 / HEVC"]);
    t.event({ type: "hello", platform: "linux", displays: [display], codecs: ["h264"] });
    const h265 = t.group("Codec").getByRole("button", { name: "H.265 / HEVC" }) as HTMLButtonElement;
    expect([h265.disabled, h265.title]).toEqual([true, "The remote computer can't encode it"]);
    fireEvent.click(t.group("Codec").getByRole("button", { name: "H.264" }));
    expect(t.settingsSent().at(-1)!.codec).toBe("h264");
  });

  it("sets the page's enhancement, kept in local storage and given to every session's picture", async () => {
    const t = await setup();
    expect(t.pressed("Picture enhancement")).toEqual(["Off"]);
    const before = t.layouts.length;
    fireEvent.click(t.group("Picture enhancement").getByRole("button", { name: "High" }));
    expect([t.store.get().enhance, t.stored.get("quillet.enhance"), t.layouts.slice(before)]).toEqual(["high", "high", ["high"]]);
    expect(t.pressed("Picture enhancement")).toEqual(["High"]);
  });

  it("shows the host's encoder in its foot once reported", async () => {
    const t = await setup();
    expect(document.querySelector(".quality-foot")).toBeNull();
    t.event({ type: "encoder", stream: 0, codec: "h264", name: "vaapi", hardware: true, width: 2560, height: 1440 });
    const foot = document.querySelector(".quality-foot")!;
    expect([foot.textContent, foot.getAttribute("title")]).toEqual([
      "Encoder: vaapi (hardware, 2560×1440)",
      "Encoder: vaapi (hardware, 2560×1440)",
    ]);
  });
});

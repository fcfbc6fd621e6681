import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../../lib/i18n";
import type { JitterStats } from "../audio/jitter-buffer";
import type { SessionEvent, ViewHandle } from "../client";
import { AppStore } from "../store";
import { ManualClock } from "../worker/testing";
import { presetSettings } from "./presets";
import { RemoteSession, type SessionEnv } from "./remote-session";
import { SessionView, TOAST_MS } from "./session-view";

const twoDisplays = [
  { index: 0, name: "A", primary: true, width: 1920, height: 1080, x: 0, y: 0 },
  { index: 1, name: "B", primary: false, width: 1280, height: 1024, x: 1920, y: 0 },
];

// A real session over a fake page link, shown in a real store; the host's
// events come in through `event`.
async function setup(o: { clipboard?: () => Promise<string>; live?: boolean } = {}) {
  changeLanguage("en");
  const clock = new ManualClock();
  const commands: Record<string, unknown>[] = [];
  let onEvent: (e: SessionEvent) => void = () => {};
  const view = new Proxy({}, { get: (_t, k) => (k === "id" ? 1 : () => {}) }) as ViewHandle;
  const audio = { enable: vi.fn(), disable: vi.fn(), stats: null as JitterStats | null };
  const env: SessionEnv = {
    remoteList: async () => [],
    remoteRead: async () => new Uint8Array(0),
    remoteClose: () => {},
    connect: async (_code, _options, _view, handler) => {
      onEvent = handler;
      return { sid: 3, resume: [1], hostKey: "k", safety: "123-456", hostName: "lab-pc", hostOs: "Linux" };
    },
    command: async (c) => void commands.push(c),
    makeView: () => view,
    decoders: () => ["h264"],
    dropDecoder() {},
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    audio,
    mic: { start: vi.fn(async () => {}), stop: vi.fn() },
  };
  const session = new RemoteSession("123456", presetSettings("balanced", "h264"), env);
  await session.connect();
  const store = new AppStore<RemoteSession>(null);
  store.add(session);
  const ops = { closeTab: vi.fn((id: string) => store.remove(id)), toggleImmersive: vi.fn() };
  const event = (e: SessionEvent) => act(() => onEvent(e));
  if (o.live !== false) event({ type: "hello", hostname: "lab-pc", os: "Ubuntu 24.04", platform: "linux", displays: [twoDisplays[0]] });
  render(<SessionView session={session} page={{ store, ops }} clipboardText={o.clipboard ?? (async () => "")} />);
  const button = (name: string | RegExp) => screen.getByRole("button", { name });
  const sent = (cmd: string) => commands.filter((c) => c.cmd === cmd);
  return { session, store, ops, audio, event, button, sent, commands };
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const toolbar = () => document.querySelector(".toolbar") as HTMLElement;
const hasButton = (title: string) => within(toolbar()).queryByTitle(title) !== null;

describe("toolbar", () => {
  it("shows the live figures: rounded fps, the rate, the round trip with its class, path and size, and the encoder", async () => {
    const t = await setup();
    t.event({ type: "encoder", stream: 0, codec: "h264", name: "openh264", hardware: false, width: 1920, height: 1080 });
    t.event({ type: "stats", fps: 29.6, kbps: 4200, rttMs: 59.6, width: 1920, height: 1080, direct: false });
    const figures = toolbar().querySelector(".figures")!;
    expect(figures.textContent).toBe("30 fps4.2 Mbps60 msRelayed1920×1080");
    expect(figures.querySelector(".rtt")!.className).toBe("rtt ok");
    const tag = toolbar().querySelector(".encoder-tag")!;
    expect([tag.textContent, tag.className, tag.getAttribute("title")]).toEqual(["H.264 · Software encoding", "encoder-tag", "openh264"]);
    expect(toolbar().querySelector(".session-code")!.getAttribute("title")).toMatch(/^Safety code 123-456 · /);
    t.event({ type: "encoder", stream: 0, codec: "h264", name: "vaapi", hardware: true });
    t.event({ type: "stats", fps: 60, kbps: 800, rttMs: 150, width: 0, height: 0, direct: true });
    expect(toolbar().querySelector(".figures")!.textContent).toBe("60 fps800 kbps150 ms");
    expect(toolbar().querySelector(".rtt")!.className).toBe("rtt bad");
    expect(toolbar().querySelector(".encoder-tag")!.className).toBe("encoder-tag hw");
    t.event({ type: "stats", fps: 60, kbps: 800, width: 0, height: 0 });
    expect(toolbar().querySelector(".rtt")!.textContent).toBe("— ms");
  });

  it("shows the sync figure only from 5 ms of video delay, and the state line while not live", async () => {
    const t = await setup();
    act(() => t.session.setAvSync(true));
    for (const [delay, shown] of [[4.9, null], [5, "Sync 5 ms"], [12.4, "Sync 12 ms"]] as const) {
      t.session.syncStats = { skewMs: 3, videoDelayMs: delay, extraMs: 0 };
      act(() => t.session.emit());
      expect(toolbar().querySelector(".sync")?.textContent ?? null).toBe(shown);
    }
    t.event({ type: "closed", reason: { kind: "sessionEnded" }, retry: true });
    expect(toolbar().querySelector(".figures")).toBeNull();
    expect(toolbar().querySelector(".status-line")!.textContent).toBe("Reconnecting…");
    expect(toolbar().querySelector(".encoder-tag")).toBeNull();
  });

  it.each([
    // what the host reports → which buttons show
    ["one display", { platform: "linux", displays: [twoDisplays[0]] }, { display: null, mouse: true }],
    ["two displays", { platform: "linux", displays: twoDisplays }, { display: "Display 1", mouse: true }],
    ["an android phone", { platform: "android", displays: [twoDisplays[0]] }, { display: null, mouse: false }],
    ["an iPhone", { platform: "ios", displays: [twoDisplays[0]] }, { display: null, mouse: false }],
  ] as const)("%s", async (_what, hello, want) => {
    const t = await setup({ live: false });
    t.event({ type: "hello", ...hello });
    const display = toolbar().querySelector('[title="Switch display"]');
    expect(display?.textContent ?? null).toBe(want.display);
    expect(hasButton("Mouse: Automatic")).toBe(want.mouse);
  });

  it("shows the microphone only for a reported state other than unsupported, and privacy once reported, with their marks", async () => {
    const t = await setup();
    expect([hasButton("Microphone"), hasButton("Privacy screen")]).toEqual([false, false]);
    t.event({ type: "mic", state: "unsupported" });
    t.event({ type: "privacy", state: "unavailable" });
    expect([hasButton("Microphone"), hasButton("Privacy screen")]).toEqual([false, true]);
    t.event({ type: "mic", state: "preparing" });
    expect(t.button("Microphone").querySelector(".mark-dot")).toBeNull();
    act(() => t.session.setMicEnabled(true));
    expect(t.button("Microphone").querySelector(".mark-dot")!.className).toBe("mark-dot warn");
    t.event({ type: "privacy", state: "failed", detail: "x" });
    expect(t.button("Privacy screen").querySelector(".mark-dot")!.className).toBe("mark-dot warn");
    t.event({ type: "privacy", state: "on" });
    const on = t.button("Privacy screen on");
    expect([on.className, on.querySelector(".mark-dot")!.className]).toEqual(["tool on", "mark-dot"]);
  });

  it("marks the sound with a warning on a host sound error, else a dot while sync is on", async () => {
    const t = await setup();
    const dot = () => t.button(/^Sound/).querySelector(".mark-dot")?.className ?? null;
    expect(dot()).toBeNull();
    act(() => t.session.setAvSync(true));
    expect(dot()).toBe("mark-dot");
    t.event({ type: "notice", notice: { kind: "audioFailed", detail: "no device" } });
    expect(dot()).toBe("mark-dot warn");
    act(() => t.session.setAudioEnabled(false));
    expect([dot(), hasButton("Sound off")]).toEqual([null, true]);
  });

  it("opens one menu at a time; a second click closes it; a choice gives the picture the keyboard", async () => {
    const t = await setup();
    fireEvent.click(t.button("Keys"));
    expect(document.querySelector(".keys-menu")).not.toBeNull();
    fireEvent.click(t.button("Clipboard"));
    expect([document.querySelector(".keys-menu"), document.querySelector(".clipboard-menu")].map(Boolean)).toEqual([false, true]);
    fireEvent.click(t.button("Clipboard"));
    expect(document.querySelector(".popover")).toBeNull();
    fireEvent.click(t.button("Keys"));
    expect(t.button("Keys").className).toBe("tool on");
    fireEvent.click(screen.getByRole("menuitemradio", { name: "Alt+Tab" }));
    expect(document.querySelector(".popover")).toBeNull();
    expect(document.activeElement).toBe(t.session.picture.screen);
  });

  it("Escape closes a menu and gives the picture the keyboard", async () => {
    const t = await setup();
    fireEvent.click(t.button("Scale"));
    fireEvent.keyDown(screen.getByRole("menuitemradio", { name: "Fit to window" }), { key: "Escape" });
    expect(document.querySelector(".popover")).toBeNull();
    expect(document.activeElement).toBe(t.session.picture.screen);
  });

  it("disconnect closes the tab", async () => {
    const t = await setup();
    fireEvent.click(t.button("Disconnect"));
    expect(t.ops.closeTab).toHaveBeenCalledWith(t.session.id);
    expect(t.session.disposed).toBe(true);
  });

  it("full screen toggles through the store's operation; there the title opens the session switcher with two sessions", async () => {
    const t = await setup();
    fireEvent.click(t.button("Full screen"));
    expect(t.ops.toggleImmersive).toHaveBeenCalledTimes(1);
    expect(toolbar().querySelector(".switch-session")).toBeNull();
    const other = new RemoteSession("654321", presetSettings("balanced", "h264"), {
      ...(t.session as unknown as { env: SessionEnv }).env,
    });
    act(() => {
      t.store.add(other);
      t.store.setView(t.session.id);
      t.store.setImmersive(true);
    });
    expect(document.querySelector(".hot-edge")).not.toBeNull();
    fireEvent.click(screen.getByTitle("Switch session"));
    const rows = screen.getAllByRole("menuitemradio");
    expect(rows.map((r) => [r.textContent, r.getAttribute("aria-checked")])).toEqual([
      ["lab-pc123 456", "true"],
      ["654 321Connecting…", "false"],
    ]);
    fireEvent.click(rows[1]!);
    expect(t.store.get().view).toBe(other.id);
  });
});

describe("menus", () => {
  it("the display menu lists the displays with the primary one and their sizes; a row selects, the switch shows all", async () => {
    const t = await setup();
    t.event({ type: "hello", platform: "linux", displays: twoDisplays, maxStreams: 1 });
    fireEvent.click(t.button("Display 1"));
    const rows = screen.getAllByRole("menuitemradio");
    expect(rows.map((r) => [r.textContent, r.getAttribute("aria-checked")])).toEqual([
      ["Display 1(primary)1920×1080", "true"],
      ["Display 21280×1024", "false"],
    ]);
    expect(screen.queryByRole("switch")).toBeNull();
    const select = vi.spyOn(t.session, "selectDisplay");
    fireEvent.click(rows[1]!);
    expect(select).toHaveBeenCalledWith(1);
    t.event({ type: "hello", platform: "linux", displays: [...twoDisplays, { ...twoDisplays[1], name: "C" }], maxStreams: 2 });
    fireEvent.click(t.button("Display 1"));
    expect(screen.getByText("The remote computer sends at most 2 displays at once")).not.toBeNull();
    fireEvent.click(screen.getByRole("switch", { name: "Show all displays" }));
    expect(t.session.picture.allDisplays).toBe(true);
  });

  it.each([
    // platform, OS text, actions → the first entries
    ["linux", "Ubuntu", [], ["Super", "Alt+Tab", "Super+D (show desktop)"]],
    [null, "macOS 14.2", [], ["⌘Tab", "⌘Space (Spotlight)", "Mission Control"]],
    [null, "", [], ["Start", "Alt+Tab", "Win+D (show desktop)"]],
    [null, "Microsoft Windows 11", [], ["Start", "Alt+Tab", "Win+D (show desktop)"]],
    [null, "FreeBSD", [], ["Super", "Alt+Tab", "Super+D (show desktop)"]],
    ["android", "Android 14", ["back", "home"], ["Back", "Home"]],
  ] as const)("keys for platform %s, OS %j, actions %j", async (platform, os, actions, first) => {
    const t = await setup({ live: false });
    t.event({ type: "hello", os, ...(platform ? { platform } : {}), actions, displays: [twoDisplays[0]] });
    fireEvent.click(t.button("Keys"));
    const rows = screen.getAllByRole("menuitemradio").map((r) => r.textContent);
    expect(rows.slice(0, 3)).toEqual(first);
    if (actions.length) expect(rows).toEqual(first);
  });

  it("a key combination goes down in order and up in reverse", async () => {
    const t = await setup();
    fireEvent.click(t.button("Keys"));
    const enqueue = vi.spyOn(t.session.input, "enqueue");
    fireEvent.click(screen.getByRole("menuitemradio", { name: "Ctrl+Alt+T (terminal)" }));
    expect(enqueue.mock.calls[0]![0].map((e) => { const k = e as unknown as { code: string; down: boolean }; return `${k.code}${k.down ? "↓" : "↑"}`; })).toEqual([
      "ControlLeft↓", "AltLeft↓", "KeyT↓", "KeyT↑", "AltLeft↑", "ControlLeft↑",
    ]);
  });

  it("the mac swap switch only for a mac host", async () => {
    const t = await setup({ live: false });
    t.event({ type: "hello", platform: "mac", displays: [twoDisplays[0]] });
    fireEvent.click(t.button("Keys"));
    fireEvent.click(screen.getByRole("switch", { name: "Swap Ctrl and Command" }));
    expect(t.session.swapCtrlCommand).toBe(true);
    expect(document.querySelector(".popover")).toBeNull();
  });

  it("typing the clipboard sends its text and says how long it was; an empty clipboard and a failure say so", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const answers: (() => Promise<string>)[] = [async () => "héllo", async () => "", async () => Promise.reject({ kind: "notConnected" })];
    const t = await setup({ clipboard: () => answers.shift()!() });
    const send = vi.spyOn(t.session, "sendText");
    const type = async () => {
      fireEvent.click(t.button("Clipboard"));
      await act(async () => fireEvent.click(screen.getByRole("menuitemradio", { name: /Type the clipboard/ })));
      return screen.getByRole("status").textContent;
    };
    expect(await type()).toBe("Typed 5 characters");
    expect(send).toHaveBeenCalledWith("héllo");
    expect(document.activeElement).toBe(t.session.picture.screen);
    expect(await type()).toBe("No text on the clipboard");
    expect(await type()).not.toMatch(/^problem\./);
    expect(send).toHaveBeenCalledTimes(1);
    act(() => vi.advanceTimersByTime(TOAST_MS - 1));
    expect(screen.queryByRole("status")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("the sound menu's lines: muted, a host error, the buffer's target, else the remote sound; sync needs sound", async () => {
    const t = await setup();
    fireEvent.click(t.button("Sound"));
    const lines = () => [...document.querySelectorAll(".audio-menu .menu-hint")].map((e) => e.textContent);
    expect(lines()).toEqual(["The remote computer's sound", "Holds back whichever arrives first, so lips match voices", "Measuring…"]);
    t.audio.stats = { bufferedMs: 50, targetMs: 39.6, extraMs: 0, underruns: 0, skips: 0 };
    t.session.syncStats = { skewMs: -12.4, videoDelayMs: 0, extraMs: 0 };
    act(() => t.session.emit());
    expect(lines()[0]).toBe("Buffer 40 ms");
    expect(lines()[2]).toBe("The picture is 12 ms behind the sound");
    fireEvent.click(screen.getByRole("switch", { name: "Sync sound and picture" }));
    t.session.syncStats = { skewMs: 30, videoDelayMs: 0, extraMs: 29.7 };
    act(() => t.session.emit());
    expect(lines()[2]).toBe("Sound held back 30 ms (sound was 30 ms behind)");
    t.event({ type: "notice", notice: { kind: "audioFailed", detail: "busy" } });
    expect(lines()[0]).toBe("The remote computer can't capture sound, retrying: busy");
    fireEvent.click(screen.getByRole("switch", { name: "Play the remote sound" }));
    expect(lines()[0]).toBe("Sound is off");
    expect(lines()[2]).toBe("Needs the sound on");
    expect((screen.getByRole("switch", { name: "Sync sound and picture" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["linux", "noDevice", null, "The remote computer has no microphone device"],
    ["windows", "preparing", null, "Installing the Steam Streaming Microphone on the remote computer…"],
    ["linux", "preparing", null, "Preparing the remote microphone…"],
    ["linux", "failed", null, "Quillet Microphone failed: —"],
    ["windows", "ready", null, "Plays through Steam Streaming Microphone"],
    ["mac", "ready", null, "Plays through Quillet Microphone The remote Mac must allow microphone access"],
    ["linux", "ready", "denied", "Microphone access was denied"],
  ] as const)("microphone on %s in state %s with local error %s: %s", async (platform, state, local, line) => {
    const t = await setup({ live: false });
    t.event({ type: "hello", platform, displays: [twoDisplays[0]] });
    t.event({ type: "mic", state });
    if (local) act(() => t.session.micFailed(local));
    fireEvent.click(t.button("Microphone"));
    expect(document.querySelector(".audio-menu .menu-hint")!.textContent).toBe(line);
  });

  it.each([
    ["unavailable", "linux", "The remote computer doesn't support a privacy screen", true, false],
    ["unavailable", "mac", "This Mac can't dim its screen for remote control", true, false],
    ["off", "linux", "Blanks the remote screen and blocks its keyboard and mouse while you work", false, true],
    ["failed", "linux", "Privacy screen failed: —", false, true],
  ] as const)("privacy %s on %s", async (state, platform, line, disabled, note) => {
    const t = await setup({ live: false });
    t.event({ type: "hello", platform, displays: [twoDisplays[0]] });
    t.event({ type: "privacy", state });
    fireEvent.click(t.button("Privacy screen"));
    expect(document.querySelector(".audio-menu .menu-hint")!.textContent).toBe(line);
    expect((screen.getByRole("switch") as HTMLButtonElement).disabled).toBe(disabled);
    expect(screen.queryByText("It ends with the session") !== null).toBe(note);
  });

  it("the mouse menu marks the mode, sets another, and takes the local cursor switch away in game mode", async () => {
    const t = await setup();
    fireEvent.click(t.button("Mouse: Automatic"));
    expect(screen.getByRole("menuitemradio", { name: /^Automatic/ }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("switch", { name: "Show the pointer on this computer" }));
    expect(t.store.get().localCursor).toBe(false);
    fireEvent.click(screen.getByRole("menuitemradio", { name: /^Game/ }));
    expect(t.session.mouseMode).toBe("game");
    expect(t.button("Mouse: Game").className).toBe("tool on");
    fireEvent.click(t.button("Mouse: Game"));
    expect((screen.getByRole("switch", { name: "Show the pointer on this computer" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Not used in game mode")).not.toBeNull();
  });

  it("the scale menu disables the scroll styles while zoomed, at 200 % and not at 100 %", async () => {
    const t = await setup();
    const styles = () =>
      ["Automatic", "Scroll bars", "Move to the edge"].map((n) => (screen.getByRole("menuitemradio", { name: n }) as HTMLButtonElement).disabled);
    fireEvent.click(t.button("Scale"));
    fireEvent.click(screen.getByRole("menuitemradio", { name: "Zoom 200%" }));
    expect([t.session.picture.scaleMode, t.session.picture.zoom]).toEqual(["native", 2]);
    fireEvent.click(t.button("Scale"));
    expect(styles()).toEqual([true, true, true]);
    expect(screen.getByRole("menuitemradio", { name: "Zoom 200%" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("menuitemradio", { name: "Actual size" }).getAttribute("aria-checked")).toBe("false");
    fireEvent.click(screen.getByRole("menuitemradio", { name: "Actual size" }));
    fireEvent.click(t.button("Scale"));
    expect(styles()).toEqual([false, false, false]);
    fireEvent.click(screen.getByRole("menuitemradio", { name: "Scroll bars" }));
    expect(t.store.get().scrollStyle).toBe("bar");
  });

  it("the quality popover's preset keeps the session's codec", async () => {
    const t = await setup();
    t.session.settings = presetSettings("balanced", "av1");
    fireEvent.click(t.button("Quality"));
    fireEvent.click(screen.getByRole("button", { name: "HD" }));
    expect(t.session.settings).toEqual(presetSettings("hd", "av1"));
    expect(t.sent("settings").at(-1)).toMatchObject({ settings: { bitrateKbps: 16000, codec: "av1" } });
  });
});

describe("stage", () => {
  it("the picture is interactive only while live", async () => {
    const t = await setup({ live: false });
    expect(t.session.picture.screen.closest(".session-view .stage .canvas-host")).not.toBeNull();
    expect(t.session.picture.interactive).toBe(false);
    t.event({ type: "hello", platform: "linux", displays: [twoDisplays[0]] });
    expect(t.session.picture.interactive).toBe(true);
  });

  it("a closed session after retries cannot reconnect; without retries it was lost; a reconnect starts again", async () => {
    const t = await setup();
    t.session.retries = 30;
    t.event({ type: "closed", reason: { kind: "sessionEnded" } });
    expect(document.querySelector(".overlay.closed h3")!.textContent).toBe("Couldn't reconnect");
    t.session.retries = 0;
    act(() => t.session.emit());
    expect(document.querySelector(".overlay.closed h3")!.textContent).toBe("Connection lost");
    const reconnect = vi.spyOn(t.session, "reconnect").mockImplementation(() => {});
    fireEvent.click(t.button("Reconnect"));
    expect(reconnect).toHaveBeenCalled();
    fireEvent.click(t.button("Close"));
    expect(t.ops.closeTab).toHaveBeenCalledWith(t.session.id);
  });

  it("a pairing problem asks for the pairing code in a focused field; six digits and Enter pair with them", async () => {
    const t = await setup();
    t.event({ type: "closed", reason: { kind: "pairingRequired" } });
    const field = screen.getByPlaceholderText("000 000") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(t.button("Pair and reconnect")).toHaveProperty("disabled", true);
    const pair = vi.spyOn(t.session, "pairWith").mockImplementation(() => {});
    fireEvent.change(field, { target: { value: "12a3 45" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(pair).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: "123 4567" } });
    expect(field.value).toBe("123456");
    fireEvent.keyDown(field, { key: "Enter" });
    expect(pair).toHaveBeenCalledWith("123456");
  });

  it("reconnecting shows the attempt; waiting has its own overlay", async () => {
    const t = await setup();
    t.event({ type: "closed", reason: { kind: "failed", detail: "x" }, retry: true });
    t.event({ type: "closed", reason: { kind: "failed", detail: "x" }, retry: true });
    expect(document.querySelector(".overlay.connecting")!.textContent).toMatch(/^Reconnecting….*Attempt 1$/);
    act(() => t.session.scheduleRetry({ kind: "hostOffline" }));
    expect(document.querySelector(".overlay.waiting h3")!.textContent).toBe("Waiting for the remote computer to come back");
  });

  it("a notice click dismisses it", async () => {
    const t = await setup();
    t.event({ type: "notice", notice: { kind: "noDisplays" } });
    fireEvent.click(screen.getByText("The remote computer has no display to capture"));
    expect(t.session.notice).toBeNull();
    expect(document.querySelector(".notice")).toBeNull();
  });

  it("the remote files bar names three of five items and shows a download's floored percentage", async () => {
    const t = await setup();
    const items = ["a.txt", "b", "c.png", "d", "e"].map((n) => ({ path: [n], kind: "file", size: 1, mtime: null }));
    t.event({ type: "clipboardFiles", clip: 4, items });
    const bar = () => document.querySelector(".files-bar")!;
    expect(bar().textContent).toMatch(/copied 5 items: a.txt、b、c.png…Download/);
    for (const [d, pct] of [[{ done: 0, total: 0 }, "0%"], [{ done: 2, total: 3 }, "66%"]] as const) {
      t.session.download = d;
      act(() => t.session.emit());
      expect(bar().textContent).toMatch(new RegExp(`Downloading… ${pct}`));
      expect([...bar().querySelectorAll("button")].every((b) => b.disabled)).toBe(true);
    }
    t.session.download = null;
    act(() => t.session.emit());
    fireEvent.click(screen.getByLabelText("✕"));
    expect(document.querySelector(".files-bar")).toBeNull();
  });

  it("the first pointer lock of this view shows its toast once", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const t = await setup();
    const screenEl = t.session.picture.screen;
    let lockEl: Element | null = null;
    Object.defineProperty(document, "pointerLockElement", { get: () => lockEl, configurable: true });
    try {
      const lockTo = (el: Element | null) => {
        lockEl = el;
        act(() => t.session.emit());
      };
      lockTo(screenEl);
      expect(screen.getByRole("status").textContent).toBe("The mouse is locked to the picture. Press Esc to release it");
      act(() => vi.advanceTimersByTime(TOAST_MS));
      lockTo(null);
      lockTo(screenEl);
      expect(screen.queryByRole("status")).toBeNull();
    } finally {
      delete (document as { pointerLockElement?: unknown }).pointerLockElement;
    }
  });

  it("game mode without the lock asks for a click", async () => {
    const t = await setup();
    Object.assign(t.session.picture.screen, { requestPointerLock: () => {} });
    expect(screen.queryByText("Click the picture to lock the mouse")).toBeNull();
    act(() => t.session.setMouseMode("game"));
    expect(screen.queryByText("Click the picture to lock the mouse")).not.toBeNull();
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Codec } from "../../lib/media";
import type { ConnectOptions, ConnectReply, SessionEvent, ViewHandle, ViewOwner } from "../client";
import { ManualClock } from "../worker/testing";
import { presetSettings } from "./presets";
import { RemoteSession, type SavedDevice, type SessionEnv } from "./remote-session";

type Answer = ConnectReply | { kind: string; [f: string]: unknown };

function setup(device?: SavedDevice, codec: Codec = "h264") {
  const clock = new ManualClock();
  const answers: Answer[] = [];
  const connects: ConnectOptions[] = [];
  const commands: Record<string, unknown>[] = [];
  let owner: ViewOwner | null = null;
  let onEvent: (e: SessionEvent) => void = () => {};
  let decoders: Codec[] = ["h264", "h265", "av1"];
  const view = { id: 1, setSync: vi.fn(), requestKeyframe: vi.fn(), dispose: vi.fn() } as unknown as ViewHandle;
  const env: SessionEnv = {
    remoteList: async () => [],
    remoteRead: async () => new Uint8Array(0),
    remoteClose: () => {},
    connect: async (_code, options, _view, handler) => {
      connects.push(options);
      onEvent = handler;
      const a = answers.shift() ?? { kind: "hostOffline" };
      if ("sid" in a) return a as ConnectReply;
      throw a;
    },
    command: async (c) => void commands.push(c),
    makeView: (_c, o) => ((owner = o), view),
    decoders: () => decoders,
    dropDecoder: (c) => (decoders = decoders.filter((d) => d !== c)),
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    audio: { enable: vi.fn(), disable: vi.fn() },
    mic: { start: vi.fn(async () => {}), stop: vi.fn() },
  };
  const session = new RemoteSession("123456", presetSettings("balanced", codec), env, device);
  return {
    clock,
    answers,
    connects,
    commands,
    session,
    owner: () => owner!,
    event: (e: SessionEvent) => onEvent(e),
    decoders: () => decoders,
  };
}

const ok = (sid = 7): ConnectReply => ({ sid, resume: [1, 2], hostKey: "k", safety: "111-222", hostName: "box", hostOs: "Linux" });
const flush = () => vi.waitFor(() => {}).then(() => new Promise((r) => setTimeout(r, 0)));

let t: ReturnType<typeof setup>;
beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  t = setup();
});
afterEach(() => vi.restoreAllMocks());

describe("attempts and retries", () => {
  it("open against an offline host waits; an online notice retries at once, and again without delay", async () => {
    t.answers.push({ kind: "hostOffline" });
    await t.session.open();
    expect(t.session.state).toBe("waiting");
    t.clock.advance(1000);
    t.session.hostOnline(999999);
    await flush();
    expect(t.connects).toHaveLength(1);
    t.answers.push({ kind: "hostOffline" }, ok());
    t.session.hostOnline(123456);
    await flush();
    expect(t.connects).toHaveLength(2);
    expect(t.session.state).toBe("waiting");
    t.clock.advance(0);
    await flush();
    expect(t.connects).toHaveLength(3);
    expect(t.session.sid).toBe(7);
  });

  it("generic failures wait 1, 2, 4, 8, 8 s and the 31st closes the session", async () => {
    const waits: number[] = [];
    for (let i = 0; i < 31; i++) t.answers.push({ kind: "failed", detail: "x" });
    t.session.retryNow();
    await flush();
    for (let i = 0; i < 30; i++) {
      expect(t.session.state).toBe("reconnecting");
      const before = t.connects.length;
      let waited = 0;
      while (t.connects.length === before) {
        t.clock.advance(1000);
        waited += 1000;
        await flush();
      }
      waits.push(waited);
    }
    expect(waits.slice(0, 5)).toEqual([1000, 2000, 4000, 8000, 8000]);
    expect(t.session.state).toBe("closed");
    expect(t.session.closedReason).toEqual({ kind: "failed", detail: "x" });
  });

  it("link-loss problems retry every 5 s without counting", async () => {
    t.session.scheduleRetry({ kind: "serverLost", detail: "x" });
    t.session.scheduleRetry({ kind: "consoleLost" });
    expect(t.session.retries).toBe(0);
    expect(t.session.state).toBe("reconnecting");
    t.answers.push(ok());
    t.clock.advance(4999);
    expect(t.connects).toHaveLength(0);
    t.clock.advance(1);
    await flush();
    expect(t.connects).toHaveLength(1);
  });

  it("closing problems close without retrying", async () => {
    t.session.scheduleRetry({ kind: "pairingRequired" });
    t.clock.advance(100000);
    expect(t.session.state).toBe("closed");
    expect(t.connects).toHaveLength(0);
  });

  it("a closed event for codeChanged drops the resume token", async () => {
    t.answers.push(ok());
    await t.session.open();
    expect(t.session.resumeToken).toEqual([1, 2]);
    t.event({ type: "closed", reason: { kind: "codeChanged" } });
    expect(t.session.state).toBe("closed");
    t.answers.push(ok());
    t.session.reconnect();
    await flush();
    expect(t.connects[1]!.resume).toBeNull();
  });

  it("a kicked resume is retried once without the token, but not after a first success", async () => {
    const s = setup({ resume: "old", name: "saved" });
    s.answers.push({ kind: "kicked" }, ok());
    await s.session.open();
    expect(s.connects.map((c) => c.resume)).toEqual(["old", null]);
    expect(s.session.sid).toBe(7);
    s.answers.push({ kind: "kicked" });
    await expect(s.session.connect()).rejects.toEqual({ kind: "kicked" });
    expect(s.connects).toHaveLength(3);
  });

  it("a success that comes after the session was closed is disconnected", async () => {
    let resolve: (r: ConnectReply) => void = () => {};
    const s = setup();
    (s.session as unknown as { env: SessionEnv }).env.connect = () => new Promise((r) => (resolve = r));
    const opening = s.session.open();
    s.session.dispose();
    resolve(ok(9));
    await opening;
    expect(s.commands).toContainEqual({ cmd: "disconnect", sid: 9 });
  });
});

describe("events", () => {
  beforeEach(async () => {
    t.answers.push(ok());
    await t.session.open();
  });

  it("hello makes the session live and asks the main display", () => {
    t.event({ type: "hello", hostname: "box", os: "Debian", platform: "linux", displays: [{ name: "a" }, { name: "b" }], current: 1, codecs: ["h264"] });
    expect(t.session.state).toBe("live");
    expect(t.commands).toContainEqual({ cmd: "view", sid: 7, streams: [{ display: 1, maxShort: 0 }] });
  });

  it("an unknown event only counts a version", () => {
    const v = t.session.version;
    t.event({ type: "whatever" });
    expect(t.session.version).toBe(v + 1);
  });

  it("a dismissed awdl notice stays away; a failed sound behind another notice is only kept", () => {
    t.event({ type: "notice", notice: { kind: "awdl", active: true } });
    expect(t.session.notice?.kind).toBe("awdl");
    t.session.dismissNotice();
    t.event({ type: "notice", notice: { kind: "awdl", active: true } });
    expect(t.session.notice).toBeNull();
    t.event({ type: "notice", notice: { kind: "wayland" } });
    t.event({ type: "notice", notice: { kind: "audioFailed", detail: "pulse" } });
    expect(t.session.notice?.kind).toBe("wayland");
    expect(t.session.audioError).toBe("pulse");
  });
});

describe("remote files", () => {
  beforeEach(async () => {
    t.answers.push(ok());
    await t.session.open();
  });
  afterEach(() => vi.unstubAllGlobals());

  it("a cancelled save keeps the files bar, a saved one removes it, a failure becomes a fileError notice", async () => {
    const file = { path: ["notes.txt"], kind: "file", size: 0, mtime: null };
    t.event({ type: "clipboardFiles", clip: 3, items: [file] });
    let cancel = true;
    vi.stubGlobal("showSaveFilePicker", async () => {
      if (cancel) throw new DOMException("cancelled", "AbortError");
      return { createWritable: async () => ({ write: async () => {}, close: async () => {}, abort: async () => {} }) };
    });
    await t.session.downloadRemoteFiles();
    expect([t.session.remoteFiles?.clip, t.session.download, t.session.notice]).toEqual([3, null, null]);
    cancel = false;
    await t.session.downloadRemoteFiles();
    expect(t.session.remoteFiles).toBeNull();

    const env = t.session["env"] as SessionEnv;
    env.remoteList = async () => {
      throw "expired";
    };
    t.event({ type: "clipboardFiles", clip: 4, items: [{ path: ["Photos"], kind: "dir", size: 0, mtime: null }] });
    await t.session.downloadRemoteFiles();
    expect(t.session.notice).toEqual({ kind: "fileError", name: "Photos", error: "expired" });
    expect(t.session.remoteFiles?.clip).toBe(4);
  });
});

describe("codec fallback", () => {
  it("h265 undecodable while in use switches to av1 when the host offers it", async () => {
    const s = setup(undefined, "h265");
    s.answers.push(ok());
    await s.session.open();
    s.event({ type: "hello", platform: "linux", codecs: ["h264", "h265", "av1"], displays: [] });
    s.owner().undecodable("h265");
    expect(s.decoders()).toEqual(["h264", "av1"]);
    expect(s.session.settings.codec).toBe("av1");
    expect(s.session.notice).toEqual({ kind: "codecFallback", codec: "H.265 / HEVC", to: "AV1" });
    s.owner().undecodable("h264");
    expect(s.session.settings.codec).toBe("av1");
    expect(s.session.notice).toEqual({ kind: "h264Undecodable" });
  });
});

describe("input", () => {
  beforeEach(async () => {
    t.answers.push(ok());
    await t.session.open();
    t.event({ type: "hello", platform: "android", actions: ["home"], displays: [] });
  });

  // Typing goes out at the next microtask, in one batch.
  const inputs = async () => {
    await Promise.resolve();
    return t.commands.filter((c) => c.cmd === "input").map((c) => c.events);
  };

  it("types text in pieces of 512 code points with CR line ends", async () => {
    t.session.sendText("a\r\nb\nc");
    t.session.sendText("x".repeat(1025));
    const [batch] = (await inputs()) as { text: string }[][];
    expect(batch![0]).toEqual({ type: "text", text: "a\rb\rc" });
    expect(batch!.slice(1).map((e) => e.text.length)).toEqual([512, 512, 1]);
  });

  it("sends a combination down in order and up in reverse, and only known system actions", async () => {
    t.session.sendCombo(["ControlLeft", "ShiftLeft", "Escape"]);
    t.session.sendSystem("back");
    t.session.sendSystem("home");
    expect(await inputs()).toEqual([
      [
        { type: "key", code: "ControlLeft", down: true },
        { type: "key", code: "ShiftLeft", down: true },
        { type: "key", code: "Escape", down: true },
        { type: "key", code: "Escape", down: false },
        { type: "key", code: "ShiftLeft", down: false },
        { type: "key", code: "ControlLeft", down: false },
        { type: "system", action: "home" },
      ],
    ]);
  });
});

describe("settings", () => {
  it("go again after a success only when they changed during the attempt; game mode draws the cursor", async () => {
    t.answers.push(ok(7), ok(8));
    await t.session.open();
    expect(t.commands.filter((c) => c.cmd === "settings")).toEqual([]);
    expect(t.connects[0]!.settings).toMatchObject({ drawCursor: false });
    t.session.reconnect();
    t.session.setMouseMode("game");
    await flush();
    expect(t.commands.filter((c) => c.cmd === "settings").at(-1)).toMatchObject({ sid: 8, settings: { drawCursor: true } });
  });

  it("asks at most 5 fps while hidden and a keyframe when shown again", async () => {
    t.answers.push(ok());
    await t.session.open();
    t.session.setVisible(false);
    expect(t.commands.at(-1)).toMatchObject({ cmd: "settings", settings: { fps: 5, drawCursor: false } });
    t.session.setVisible(true);
    expect(t.commands.at(-1)).toMatchObject({ cmd: "settings", settings: { fps: 30 } });
    expect(t.session.view.requestKeyframe).toHaveBeenCalled();
  });
});

describe("switches", () => {
  it("sound, microphone, privacy and clipboard sync follow the session and the host's answers", async () => {
    t.answers.push(ok());
    await t.session.open();
    const last = (cmd: string) => t.commands.filter((c) => c.cmd === cmd).at(-1);
    t.session.setForeground(true);
    expect(last("audio")).toEqual({ cmd: "audio", enabled: true, sid: 7 });

    // The microphone waits for the host's state; a capture that fails turns it off.
    const mic = t.session["env"].mic as unknown as { start: ReturnType<typeof vi.fn> };
    mic.start.mockRejectedValueOnce("denied");
    t.session.setMicEnabled(true);
    expect(last("mic")).toBeUndefined();
    t.event({ type: "mic", state: "ready", detail: null });
    expect(last("mic")).toEqual({ cmd: "mic", enabled: true, sid: 7 });
    await flush();
    expect([t.session.micEnabled, t.session.micError]).toEqual([false, "denied"]);
    expect(last("mic")).toEqual({ cmd: "mic", enabled: false, sid: 7 });

    // Privacy is asked only once the host has said where it stands.
    t.session.setPrivacy(true);
    expect(last("privacy")).toBeUndefined();
    t.event({ type: "privacy", state: "off", detail: null });
    t.session.setPrivacy(true);
    expect([last("privacy"), t.session.privacyState]).toEqual([{ cmd: "privacy", on: true, sid: 7 }, "starting"]);

    t.session.setClipboardSync(false);
    expect(last("clipboardSync")).toEqual({ cmd: "clipboardSync", enabled: false, sid: 7 });
    t.session.setForeground(false);
    expect(last("audio")).toEqual({ cmd: "audio", enabled: false, sid: 7 });
  });
});

// The console window's page-wide objects, made once when the main script
// loads: the store, the saved devices, the connect flow and the operations.
import { consoleLost, type DesktopConsole } from "./client";
import { createConnectFlow } from "./connect/connect-flow";
import { createDeviceStore } from "./connect/device-store";
import type { Device } from "./connect/devices";
import { pageSessionStorage, rememberedCodes, rememberOpenSessions } from "./connect/reopen";
import { createOperations } from "./operations";
import { defaultPreset, preferredCodec, presetSettings } from "./session/presets";
import { AudioPlayer } from "./audio/audio-player";
import { MicCapture } from "./audio/mic-capture";
import { RemoteSession } from "./session/remote-session";
import { AppStore } from "./store";
import { nativeWindowButtons } from "./client";

export function createConsolePage(client: DesktopConsole, storage = pageSessionStorage()) {
  const store = new AppStore<RemoteSession>();
  const devices = createDeviceStore(store as unknown as AppStore, () => client.loadDevices(), (list) => client.saveDevices(list));
  const makeSession = (code: string, settings: RemoteSession["settings"], device?: Device, pairing?: string) => {
    const audio = new AudioPlayer();
    const mic = new MicCapture();
    const session = new RemoteSession(
      code,
      settings,
      {
        connect: (c, options, view, onEvent, clipboard) => client.connect(c, options, view, onEvent, clipboard),
        command: (c) => client.command(c),
        makeView: (canvas, owner) => client.view(canvas, owner),
        decoders: () => store.get().decoders,
        dropDecoder: (codec) => store.setDecoders(store.get().decoders.filter((d) => d !== codec)),
        now: () => performance.now(),
        setTimeout: (fn, ms) => setTimeout(fn, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
        audio,
        mic,
        preferences: () => store.get(),
        warp: (x, y) => client.warpPointer(x, y),
        popouts: client.popouts,
        remoteList: (sid, clip, path, recursive) => client.remoteList(sid, clip, path, recursive),
        remoteRead: (sid, clip, file, path, size, mtime, offset, len) =>
          client.remoteRead(sid, clip, file, path, size, mtime, offset, len),
        remoteClose: (sid, file) => client.remoteClose(sid, file),
      },
      device,
      pairing,
    );
    // The worklets' ports go straight to this session's worker view.
    audio.attach = (port) => session.view.setAudio(port);
    audio.onClock = (hostUs, at, appliedMs) => session.view.audioClock(hostUs, at, appliedMs);
    audio.onUnsupported = () => {
      session.notice = { kind: "noOpus" };
      session.emit();
    };
    mic.attach = (port) => session.view.setMic(port);
    mic.onEnded = () => session.micFailed("noDevice");
    return session;
  };
  const flow = createConnectFlow(store, devices, makeSession);
  const ops = createOperations(store, flow, devices, {
    destroy: () => client.frame.destroy(),
    switchToHost: () => client.switchToHost(),
    setWindowFullscreen: (on) => client.setWindowFullscreen(on),
    pageFullscreen: !nativeWindowButtons,
  });
  // Read before anything is remembered: this page starts with none open.
  const remembered = rememberedCodes(storage);
  let reopened = false;
  // Once the saved devices are known, the sessions of the page that went
  // before come back as after a lost console link, by their codes.
  const reopen = () => {
    if (reopened) return;
    reopened = true;
    for (const code of remembered) {
      if (store.get().sessions.some((s) => s.code === code)) continue;
      const device = devices.find(code);
      const settings = device?.quality ?? presetSettings(defaultPreset, preferredCodec(store.get().decoders));
      const session = makeSession(code, settings, device);
      store.add(session);
      session.onConnected = (s) => devices.saveAfterConnection(s);
      session.onSettingsChange = (s) => devices.saveAfterSettings(s);
      session.onInputSettingsChange = (s) => devices.saveAfterInput(s);
      session.scheduleRetry(consoleLost);
      // A link already up says so no more: the session tries at once.
      if (store.get().server.state === "connected") session.serverConnected();
    }
    rememberOpenSessions(store, storage);
  };
  return { store, devices, flow, ops, openSession: flow.openSession, reopen };
}

export type ConsolePage = ReturnType<typeof createConsolePage>;

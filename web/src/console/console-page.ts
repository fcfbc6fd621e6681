// The console window's page-wide objects, made once when the main script
// loads: the store, the saved devices, the connect flow and the operations.
import type { DesktopConsole } from "./client";
import { createConnectFlow } from "./connect/connect-flow";
import { createDeviceStore } from "./connect/device-store";
import type { Device } from "./connect/devices";
import { createOperations } from "./operations";
import { AudioPlayer } from "./audio/audio-player";
import { MicCapture } from "./audio/mic-capture";
import { RemoteSession } from "./session/remote-session";
import { AppStore } from "./store";
import { nativeWindowButtons } from "./client";

export function createConsolePage(client: DesktopConsole) {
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
  return { store, devices, flow, ops, openSession: flow.openSession };
}

export type ConsolePage = ReturnType<typeof createConsolePage>;

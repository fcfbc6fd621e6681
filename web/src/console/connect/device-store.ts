// The saved devices' glue between sessions and the shell's device list: the
// load at start, the saves after a connection or a change, one write at a
// time, and never a write when the stored list couldn't be read (it would
// overwrite what the page never saw).
import type { MouseMode } from "../input/input-capture";
import type { AppStore, StoreSession } from "../store";
import {
  DEVICE_LIMIT, forgetDevice, patchDevice, readDevices, rememberDevice, renameDevice, restoreDevice, type Device,
} from "./devices";

export const SAVE_WAIT_LIMIT_MS = 1500;

/** What a connected session tells about its device. */
interface DeviceSession extends StoreSession {
  readonly hostOs?: string;
  readonly resumeToken?: unknown;
  readonly hostKey?: string | null;
  readonly mouseMode?: MouseMode;
  readonly swapCtrlCommand?: boolean;
}

export interface DeviceStore {
  load(): Promise<void>;
  saveAfterConnection(session: StoreSession): void;
  saveAfterSettings(session: StoreSession): void;
  saveAfterInput(session: StoreSession): void;
  /** Resolves when the queued saves are written, or after 1500 ms. */
  waitForSaves(): Promise<void>;
  /** The saved record of a code, if any. */
  find(code: string): Device | undefined;
  replace(list: readonly Device[]): void;
  rename(code: string, text: string): void;
  forget(code: string): void;
  restore(device: Device): void;
}

const resumeOf = (v: unknown): number[] | null =>
  Array.isArray(v) && v.length === 16 && v.every((n) => typeof n === "number") ? v : null;

export function createDeviceStore(
  store: AppStore,
  loadDevices: () => Promise<unknown>,
  saveDevices: (list: Device[]) => Promise<unknown> = async () => {},
  now: () => number = Date.now,
): DeviceStore {
  let canSave = false;
  let saving: Promise<void> | null = null;
  let again = false;
  const list = () => store.get().devices as readonly Device[];

  // One write at a time; changes made during a write end in one more.
  const queueSave = () => {
    if (!canSave) return;
    if (saving) {
      again = true;
      return;
    }
    saving = (async () => {
      do {
        again = false;
        try {
          await saveDevices([...list()]);
        } catch (e) {
          console.warn("can't save the devices", e);
        }
      } while (again);
      saving = null;
    })();
  };

  const replace = (next: readonly Device[]) => {
    if (next === list()) return;
    store.setDevices(next);
    queueSave();
  };

  return {
    async load() {
      let loaded: Device[];
      try {
        const raw = await loadDevices();
        if (!Array.isArray(raw)) throw new Error("the saved devices aren't a list");
        loaded = readDevices(raw);
      } catch (e) {
        console.warn("can't load the saved devices", e);
        return;
      }
      // Connections made before the load finished are newer than the file.
      const have = list();
      const merged = [...have, ...loaded.filter((d) => !have.some((h) => h.code === d.code))]
        .sort((a, b) => b.lastUsed - a.lastUsed)
        .slice(0, DEVICE_LIMIT);
      store.setDevices(merged, true);
      canSave = true;
      if (have.length > 0) queueSave();
    },
    saveAfterConnection(session) {
      const s = session as DeviceSession;
      replace(
        rememberDevice(
          list(),
          {
            code: s.code,
            name: s.hostName,
            os: s.hostOs ?? "",
            resume: resumeOf(s.resumeToken),
            quality: s.settings,
            hostKey: s.hostKey ?? null,
            mouse: s.mouseMode ?? null,
            swapCtrlCommand: s.swapCtrlCommand ?? false,
          },
          now(),
        ),
      );
    },
    saveAfterSettings(session) {
      replace(patchDevice(list(), session.code, { quality: session.settings }));
    },
    saveAfterInput(session) {
      const s = session as DeviceSession;
      replace(patchDevice(list(), s.code, { mouse: s.mouseMode ?? null, swapCtrlCommand: s.swapCtrlCommand ?? false }));
    },
    waitForSaves() {
      if (!saving) return Promise.resolve();
      return Promise.race([saving, new Promise<void>((r) => setTimeout(r, SAVE_WAIT_LIMIT_MS))]);
    },
    find: (code) => list().find((d) => d.code === code),
    replace,
    rename: (code, text) => replace(renameDevice(list(), code, text)),
    forget: (code) => replace(forgetDevice(list(), code)),
    restore: (device) => replace(restoreDevice(list(), device)),
  };
}

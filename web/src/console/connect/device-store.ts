// The saved devices' glue between sessions and the shell's device list.
// Until the saved-device rules are built, the list is loaded at start and
// the saves after a connection or a change do nothing; the wait for saves
// resolves at once.
import type { AppStore, StoreSession } from "../store";

export interface DeviceStore {
  load(): Promise<void>;
  saveAfterConnection(session: StoreSession): void;
  saveAfterSettings(session: StoreSession): void;
  saveAfterInput(session: StoreSession): void;
  waitForSaves(): Promise<void>;
  /** The saved record of a code, if any. */
  find(code: string): Record<string, unknown> | undefined;
}

export function createDeviceStore(store: AppStore, loadDevices: () => Promise<unknown[]>): DeviceStore {
  return {
    async load() {
      try {
        const list = await loadDevices();
        store.setDevices(Array.isArray(list) ? list : [], true);
      } catch (e) {
        console.warn("can't load the saved devices", e);
      }
    },
    saveAfterConnection() {},
    saveAfterSettings() {},
    saveAfterInput() {},
    waitForSaves: () => Promise.resolve(),
    find: (code) =>
      store.get().devices.find((d) => (d as { code?: unknown }).code === code) as Record<string, unknown> | undefined,
  };
}

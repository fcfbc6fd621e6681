// Opening a session from the connect form, a saved device or the recently
// closed list: one session per code, one attempt in flight per form.
import type { Problem } from "../client";
import type { QualitySettings } from "../session/presets";
import type { AppStore, StoreSession } from "../store";
import type { DeviceStore } from "./device-store";
import type { Device } from "./devices";

/** What the flow needs of a session beyond the store's view of it. */
export interface FlowSession extends StoreSession {
  readonly sid: number | null;
  open(): Promise<void>;
  reconnect(): void;
  pairWith(code: string): void;
  onConnected: ((s: this) => void) | null;
  onSettingsChange: ((s: this) => void) | null;
  onInputSettingsChange: ((s: this) => void) | null;
}

export interface ConnectFlow<S extends FlowSession> {
  openSession(code: string, settings: QualitySettings, options?: { pairing?: string }): Promise<void>;
  /** Forgets the form's session in flight, so that a late success is disposed. */
  forgetPending(): void;
  readonly pending: S | null;
}

export function createConnectFlow<S extends FlowSession>(
  store: AppStore<S>,
  devices: DeviceStore,
  makeSession: (code: string, settings: QualitySettings, device: Device | undefined, pairing?: string) => S,
): ConnectFlow<S> {
  let pending: S | null = null;
  return {
    get pending() {
      return pending;
    },
    forgetPending() {
      pending = null;
    },
    async openSession(code, settings, options = {}) {
      const open = store.get().sessions.find((s) => s.code === code);
      if (open) {
        if (store.get().view === "new" && store.get().draft) store.closeDraft();
        store.setView(open.id);
        if (open.state === "closed") {
          if (options.pairing) open.pairWith(options.pairing);
          else open.reconnect();
        }
        return;
      }
      if (!store.get().draft) store.newTab();
      if (store.get().draft!.busy) return;
      store.patchDraft({ digits: [...code], busy: true, error: null });
      const session = makeSession(code, settings, devices.find(code), options.pairing);
      pending = session;
      try {
        await session.open();
        if (pending !== session) {
          session.dispose();
          return;
        }
        store.add(session);
        if (session.sid !== null) devices.saveAfterConnection(session);
        session.onConnected = (s) => devices.saveAfterConnection(s);
        session.onSettingsChange = (s) => devices.saveAfterSettings(s);
        session.onInputSettingsChange = (s) => devices.saveAfterInput(s);
      } catch (e) {
        session.dispose();
        if (pending === session) store.patchDraft({ busy: false, error: e as Problem });
      } finally {
        if (pending === session) pending = null;
      }
    },
  };
}

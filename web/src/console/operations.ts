// The console's page-wide operations: closing tabs, reopening the last
// closed connection, leaving the console with a confirmation, full screen.
import { liveSessionCount, type AppStore, type StoreSession } from "./store";
import type { ConnectFlow, FlowSession } from "./connect/connect-flow";
import type { DeviceStore } from "./connect/device-store";

export const SAVE_WAIT_MS = 1500;

export interface ConsoleWindow {
  destroy(): Promise<void>;
  switchToHost(): Promise<unknown>;
  setWindowFullscreen(on: boolean): Promise<unknown>;
  /** False in a Mac window with the system's own buttons. */
  pageFullscreen: boolean;
}

export function createOperations<S extends FlowSession & StoreSession>(
  store: AppStore<S>,
  flow: ConnectFlow<S>,
  devices: DeviceStore,
  win: ConsoleWindow,
) {
  const waitForSaves = () =>
    Promise.race([devices.waitForSaves(), new Promise<void>((r) => setTimeout(r, SAVE_WAIT_MS))]);

  const ops = {
    closeTab(view: string) {
      if (view === "new") ops.closeDraftTab();
      else if (view !== "grid") store.remove(view);
    },
    closeDraftTab() {
      const s = store.get();
      if (!s.draft || s.sessions.length === 0) return;
      flow.forgetPending();
      store.closeDraft();
    },
    reopenLastClosed() {
      const last = store.get().recent[0];
      if (!last) return;
      store.newTab();
      void flow.openSession(last.code, last.settings);
    },
    /** The window's close request: whether the window may close now. */
    requestCloseConsole(): boolean {
      const live = liveSessionCount(store.get());
      if (live > 0) {
        store.setConfirm({ kind: "close", sessions: live });
        return false;
      }
      return true;
    },
    requestSwitchToHost() {
      const live = liveSessionCount(store.get());
      if (live === 0) void ops.confirmAction("toHost");
      else store.setConfirm({ kind: "toHost", sessions: live });
    },
    async confirmAction(kind: "close" | "toHost") {
      store.setConfirm(null);
      await waitForSaves();
      if (kind === "toHost") await win.switchToHost().catch(() => {});
      else await win.destroy().catch(() => {});
    },
    async applyFullscreen(on: boolean) {
      if (win.pageFullscreen && typeof document !== "undefined") {
        const nav = navigator as Navigator & { keyboard?: { lock?(): Promise<void>; unlock?(): void } };
        if (on) {
          if (!document.fullscreenElement) await document.documentElement.requestFullscreen?.().catch(() => {});
          await nav.keyboard?.lock?.().catch(() => {});
        } else {
          nav.keyboard?.unlock?.();
          if (document.fullscreenElement) await document.exitFullscreen?.().catch(() => {});
        }
      }
      await win.setWindowFullscreen(on).catch(() => {});
    },
    /** Gives the keyboard focus to the shown session's picture, when a session is shown. */
    focusCurrentSession() {
      const s = store.get();
      s.sessions.find((x) => x.id === s.view)?.input?.focus();
    },
    toggleImmersive() {
      const on = !store.get().immersive;
      store.setImmersive(on);
      void ops.applyFullscreen(on);
    },
  };
  return ops;
}

// Test fixtures of the console frame: a real store over sessions that record
// what is done to them, and operations that record their calls.
import { vi } from "vitest";
import type { Problem } from "../client";
import type { ConsolePage } from "../console-page";
import { presetSettings } from "../session/presets";
import { AppStore } from "../store";
import type { FrameClient } from "./frame-types";

export class FrameSession {
  state = "live";
  hostName: string;
  closedReason: Problem | null = null;
  stats = { fps: 30, kbps: 4000, rttMs: 20 as number | null, width: 1920, height: 1080, direct: true };
  settings = presetSettings("balanced", "h264");
  interactive: boolean[] = [];
  hostEl: HTMLElement | null = null;
  readonly picture = {
    scaleMode: "fit",
    zoom: 1,
    preferences: () => ({ scrollStyle: "auto" }),
    screen: document.createElement("div"),
    hostEl: null as HTMLElement | null,
  };
  readonly input = { focus: vi.fn() };
  private version = 0;
  private readonly listeners = new Set<() => void>();
  constructor(
    readonly id: string,
    readonly code: string,
  ) {
    this.hostName = `host-${id}`;
  }
  set(fields: Partial<Pick<FrameSession, "state" | "closedReason" | "hostName">>) {
    Object.assign(this, fields);
    this.version++;
    for (const l of [...this.listeners]) l();
  }
  subscribe(l: () => void) {
    this.listeners.add(l);
    return () => void this.listeners.delete(l);
  }
  getVersion() {
    return this.version;
  }
  attach(el: HTMLElement) {
    this.picture.hostEl = el;
  }
  detach() {
    this.picture.hostEl = null;
  }
  setInteractive(on: boolean) {
    this.interactive.push(on);
  }
  dispose() {}
  setVisible() {}
  setForeground() {}
  serverConnected() {}
  hostOnline() {}
  refreshLayout() {}
  refreshCursor() {}
}

/** A page of `n` live sessions; the draft closes once a session exists, as after connecting. */
export function framePage(n: number, { draft = false } = {}) {
  const store = new AppStore<FrameSession>(null);
  const sessions = Array.from({ length: n }, (_, i) => new FrameSession(`s${i + 1}`, `12345${i + 1}`));
  for (const s of sessions) store.add(s);
  if (draft && n > 0) store.newTab();
  if (n > 0) store.setView(sessions[0]!.id);
  const ops = {
    closeTab: vi.fn((view: string) => {
      if (view === "new") store.closeDraft();
      else if (view !== "grid") store.remove(view);
    }),
    requestSwitchToHost: vi.fn(),
    confirmAction: vi.fn(async () => store.setConfirm(null)),
    focusCurrentSession: vi.fn(),
  };
  const page = { store, ops } as unknown as ConsolePage;
  return { page, store, sessions, ops };
}

export function frameClient(fields: Partial<FrameClient> = {}): FrameClient {
  return { setLanguage: vi.fn(async () => {}), ...fields };
}

// The console window's one state: the sessions in tab order, the shown tab,
// the connect form's draft, recently closed connections, saved devices, the
// pending confirmation, the relay state, the application information, the
// update status, the page's decoders, full screen and three preferences.
// Every change makes a new record, syncs the sessions' visibility and tells
// every subscriber.
import { useSyncExternalStore } from "react";
import type { Codec } from "../lib/media";
import type { Problem, ServerState } from "./client";
import type { QualitySettings } from "./session/presets";
import type { Enhance } from "./worker/messages";

/** What the store needs of a session. */
export interface StoreSession {
  readonly id: string;
  readonly code: string;
  readonly state: string;
  readonly hostName: string;
  readonly settings: QualitySettings;
  dispose(): void;
  setVisible(on: boolean): void;
  setForeground(on: boolean): void;
  serverConnected(): void;
  hostOnline(code: unknown): void;
  refreshLayout(): void;
  refreshCursor(): void;
  subscribe?(listener: () => void): () => void;
  getVersion?(): number;
  /** The picture's input, which takes the keyboard focus. */
  readonly input?: { focus(): void };
}

export interface Draft {
  digits: string[];
  preset: string;
  pairing: string;
  busy: boolean;
  error: Problem | null;
}

export interface Recent {
  code: string;
  name: string;
  settings: QualitySettings;
}

export type ScrollStyle = "auto" | "bar" | "edge";
export interface Confirm {
  kind: "close" | "toHost";
  sessions: number;
}

export interface AppState<S extends StoreSession = StoreSession> {
  sessions: readonly S[];
  view: string;
  draft: Draft | null;
  recent: readonly Recent[];
  devices: readonly unknown[];
  devicesSaved: boolean;
  confirm: Confirm | null;
  server: ServerState;
  serverProblem: Problem | null;
  app: Record<string, unknown> | null;
  update: unknown;
  decoders: readonly Codec[];
  immersive: boolean;
  enhance: Enhance;
  localCursor: boolean;
  scrollStyle: ScrollStyle;
}

export const RECENT_LIMIT = 8;

export function newDraft(): Draft {
  return { digits: ["", "", "", "", "", ""], preset: "balanced", pairing: "", busy: false, error: null };
}

// ---- the three preferences in local storage ----

const enhanceLevels: readonly Enhance[] = ["off", "low", "medium", "high"];
const scrollStyles: readonly ScrollStyle[] = ["auto", "bar", "edge"];

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

function read(storage: Storage | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(storage: Storage | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // a failing write changes nothing else
  }
}

export function readPreferences(storage: Storage | null) {
  const enhance = read(storage, "quillet.enhance");
  const scroll = read(storage, "quillet.scrollStyle");
  return {
    enhance: enhanceLevels.includes(enhance as Enhance) ? (enhance as Enhance) : "off",
    localCursor: read(storage, "quillet.localCursor") !== "0",
    scrollStyle: scrollStyles.includes(scroll as ScrollStyle) ? (scroll as ScrollStyle) : "auto",
  };
}

function defaultStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// ---- derived values ----

export function showGridTab(s: AppState): boolean {
  return s.sessions.length >= 2 || (s.view === "grid" && s.sessions.length >= 1);
}

export function serverIndicatorState(s: AppState): "connected" | "offline" | "connecting" {
  if (s.server.state === "connected") return "connected";
  return s.serverProblem ? "offline" : "connecting";
}

export function tabOrder(s: AppState): string[] {
  return [...(showGridTab(s) ? ["grid"] : []), ...s.sessions.map((x) => x.id), ...(s.draft ? ["new"] : [])];
}

export function liveSessionCount(s: AppState): number {
  return s.sessions.filter((x) => x.state !== "closed").length;
}

// ---- the store ----

export class AppStore<S extends StoreSession = StoreSession> {
  private state: AppState<S>;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly storage: Storage | null = defaultStorage()) {
    this.state = {
      sessions: [],
      view: "new",
      draft: newDraft(),
      recent: [],
      devices: [],
      devicesSaved: false,
      confirm: null,
      server: { state: "connecting" },
      serverProblem: null,
      app: null,
      update: null,
      decoders: ["h264"],
      immersive: false,
      ...readPreferences(storage),
    };
  }

  get = (): AppState<S> => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private update(changes: Partial<AppState<S>>): void {
    this.state = { ...this.state, ...changes };
    const view = this.state.view;
    for (const s of this.state.sessions) {
      s.setVisible(view === "grid" || view === s.id);
      s.setForeground(view === s.id);
    }
    for (const listener of [...this.listeners]) listener();
  }

  setServer(server: ServerState): void {
    const was = this.state.server.state;
    const serverProblem =
      server.state === "disconnected" ? (server.reason ?? null) : server.state === "connected" ? null : this.state.serverProblem;
    this.update({ server, serverProblem });
    if (server.state === "connected" && was !== "connected") {
      for (const s of this.state.sessions) s.serverConnected();
    }
  }

  hostOnline(code: unknown): void {
    for (const s of this.state.sessions) s.hostOnline(code);
  }

  setApp(app: Record<string, unknown> | null): void {
    this.update({ app });
  }
  setUpdate(update: unknown): void {
    this.update({ update });
  }
  setDecoders(decoders: readonly Codec[]): void {
    this.update({ decoders });
  }

  setView(view: string): void {
    if (view === "new" && !this.state.draft) return this.newTab();
    this.update({ view, immersive: view === "new" || view === "grid" ? false : this.state.immersive });
  }

  setImmersive(immersive: boolean): void {
    this.update({ immersive });
  }

  setEnhance(enhance: Enhance): void {
    if (enhance === this.state.enhance) return;
    write(this.storage, "quillet.enhance", enhance);
    this.update({ enhance });
    for (const s of this.state.sessions) s.refreshLayout();
  }

  setLocalCursor(localCursor: boolean): void {
    if (localCursor === this.state.localCursor) return;
    write(this.storage, "quillet.localCursor", localCursor ? "1" : "0");
    this.update({ localCursor });
    for (const s of this.state.sessions) s.refreshCursor();
  }

  setScrollStyle(scrollStyle: ScrollStyle): void {
    if (scrollStyle === this.state.scrollStyle) return;
    write(this.storage, "quillet.scrollStyle", scrollStyle);
    this.update({ scrollStyle });
  }

  newTab(): void {
    this.update({ draft: this.state.draft ?? newDraft(), view: "new", immersive: false });
  }

  patchDraft(fields: Partial<Draft>): void {
    if (this.state.draft) this.update({ draft: { ...this.state.draft, ...fields } });
  }

  closeDraft(): void {
    const { draft, sessions, view } = this.state;
    if (!draft || sessions.length === 0) return;
    this.update({ draft: null, view: view === "new" ? sessions[sessions.length - 1]!.id : view });
  }

  add(session: S): void {
    this.update({
      sessions: [...this.state.sessions, session],
      view: session.id,
      draft: null,
      recent: this.state.recent.filter((r) => r.code !== session.code),
    });
  }

  remove(id: string): void {
    const { sessions, view, draft, recent, immersive } = this.state;
    const at = sessions.findIndex((s) => s.id === id);
    if (at < 0) return;
    const gone = sessions[at]!;
    gone.dispose();
    const left = sessions.filter((s) => s.id !== id);
    const nextRecent = [
      { code: gone.code, name: gone.hostName, settings: gone.settings },
      ...recent.filter((r) => r.code !== gone.code),
    ].slice(0, RECENT_LIMIT);
    let nextView = view;
    let nextDraft = draft;
    if (left.length === 0) {
      nextDraft = draft ?? newDraft();
      nextView = "new";
    } else if (view === id) {
      nextView = left[at]?.id ?? (draft ? "new" : left[at - 1]!.id);
    }
    this.update({
      sessions: left,
      recent: nextRecent,
      view: nextView,
      draft: nextDraft,
      immersive: immersive && nextView === view,
    });
  }

  move(id: string, index: number): void {
    const sessions = [...this.state.sessions];
    const at = sessions.findIndex((s) => s.id === id);
    if (at < 0 || index === at || index < 0 || index >= sessions.length) return;
    const [s] = sessions.splice(at, 1);
    sessions.splice(index, 0, s!);
    this.update({ sessions });
  }

  cycle(step: number): void {
    const order = tabOrder(this.state);
    if (order.length === 0) return;
    const at = order.indexOf(this.state.view);
    this.setView(order[(at + step + order.length * Math.abs(step)) % order.length]!);
  }

  selectTab(n: number): void {
    const order = tabOrder(this.state);
    const target = n >= 9 ? order[order.length - 1] : order[n - 1];
    if (target !== undefined) this.setView(target);
  }

  setDevices(devices: readonly unknown[], saved?: boolean): void {
    this.update({ devices, devicesSaved: saved ?? this.state.devicesSaved });
  }

  setConfirm(confirm: Confirm | null): void {
    this.update({ confirm });
  }
}

/** For a component: the selector's result, rendering again whenever it changes. */
export function useStore<T, S extends StoreSession>(store: AppStore<S>, selector: (s: AppState<S>) => T): T {
  return useSyncExternalStore(store.subscribe, () => selector(store.get()));
}

const noSubscribe = () => () => {};
const noVersion = () => 0;

/** For a component: renders again on each change of one session. */
export function useSessionVersion(session: StoreSession | null | undefined): number {
  return useSyncExternalStore(
    session?.subscribe ? session.subscribe.bind(session) : noSubscribe,
    session?.getVersion ? session.getVersion.bind(session) : noVersion,
  );
}

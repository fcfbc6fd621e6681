// The console page's one road to the program: the console socket, owned by
// the console worker, and the shell's named commands. It numbers calls and
// matches their replies, limits and times them out, pings, reconnects and
// routes events and the worker's messages to their owners.
import { fileAnswerFrame } from "../lib/media";
import { localPlatform } from "../lib/platform";
import { appWindow, invoke, listen, type Remover } from "../lib/shell";
import { spawnConsoleWorker } from "./worker/spawn";
import type { FromWorker, ToWorker } from "./worker/messages";

/** A failure as the program writes it: {kind, …fields}. */
export interface Problem {
  kind: string;
  [field: string]: unknown;
}
export type ServerState = { state: "connecting" } | { state: "connected" } | { state: "disconnected"; reason?: Problem };

/** The one value every lost-link failure rejects with: compare by identity. */
export const consoleLost: Problem = Object.freeze({ kind: "consoleLost" });

export const fileErrorNames = [
  "notFound", "denied", "changed", "io", "tooLarge", "expired", "invalid", "busy", "tooMany", "closed",
] as const;
export type FileErrorName = (typeof fileErrorNames)[number];
const NO_FILE_ERROR = 0xffffffff;
const EXPIRED = 5;

export const CALL_TIMEOUT_MS = 30000;
export const MAX_PENDING = 128;
export const PING_MS = 2000;
export const READ_TIMEOUT_MS = 120000;

/** What the client needs of its worker. */
export interface WorkerLike {
  postMessage(message: ToWorker, transfer?: Transferable[]): void;
  onmessage: ((ev: MessageEvent<FromWorker>) => void) | null;
}

/** Receives the worker's per-view messages. */
export interface ViewOwner {
  cursor(pkt: Uint8Array): void;
  size(stream: number, w: number, h: number): void;
  undecodable(codec: string): void;
  recovered(): void;
  stats(decodeMs: number, sync: unknown): void;
}

export interface ViewHandle {
  id: number;
  setSync(on: boolean): void;
  setAudio(port: MessagePort | null): void;
  setMic(port: MessagePort | null): void;
  audioClock(hostUs: number, t: number, appliedMs: number): void;
  requestKeyframe(): void;
  addCanvas(stream: number, canvas: HTMLCanvasElement): void;
  setLayout(stream: number, area: { w: number; h: number } | null, enhance: string): void;
  dispose(): void;
}

export interface ConnectOptions {
  resume?: unknown;
  hostKey?: string | null;
  pairing?: string | null;
  settings?: unknown;
  audio?: boolean;
  view?: unknown;
  privacy?: boolean;
}

export interface ConnectReply {
  sid: number;
  resume: number[];
  hostKey: string;
  safety: string;
  hostName: string;
  hostOs: string;
}

export type SessionEvent = { type: string; [field: string]: unknown };

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
  timer: ReturnType<typeof setTimeout>;
}

interface Channel {
  sid: number | null;
  onEvent(event: SessionEvent): void;
}

export interface ClientDeps {
  worker?: WorkerLike;
  /** The page's monotonic clock in ms. */
  now?: () => number;
  /** The absolute time in ms at which `now()` was 0. */
  timeOrigin?: number;
  devicePixelRatio?: () => number;
}

export class ConsoleClient {
  readonly worker: WorkerLike;
  connected = false;
  retries = 0;
  nextId = 1;
  nextCh = 1;
  nextView = 1;
  nextRead = 1;
  rtt: number | null = null;
  status: ServerState = { state: "connecting" };
  readonly pending = new Map<number, Pending>();
  readonly chans = new Map<number, Channel>();
  readonly views = new Map<number, ViewOwner>();
  readonly reads = new Map<number, Pending>();
  private openWaiters: (() => void)[] = [];
  private readonly statusListeners = new Set<(s: ServerState) => void>();
  private readonly onlineListeners = new Set<(code: unknown) => void>();
  protected readonly now: () => number;
  private readonly timeOrigin: number;

  constructor(
    readonly url: () => Promise<string>,
    deps: ClientDeps = {},
  ) {
    this.now = deps.now ?? (() => performance.now());
    this.timeOrigin = deps.timeOrigin ?? performance.timeOrigin;
    this.worker = deps.worker ?? spawnConsoleWorker();
    this.worker.onmessage = (ev) => this.onWorker(ev.data);
    void this.open();
    setInterval(() => void this.ping(), PING_MS);
  }

  private post(message: ToWorker, transfer: Transferable[] = []): void {
    this.worker.postMessage(message, transfer);
  }

  // ---- the link ----

  private async open(): Promise<void> {
    let address: string;
    try {
      address = await this.url();
    } catch (e) {
      // The shell's error only: an address would carry the token.
      console.warn("can't get the console's address", e);
      this.reopen();
      return;
    }
    this.post({ t: "open", url: address });
  }

  private reopen(): void {
    const wait = Math.min(500 * 2 ** this.retries, 5000);
    setTimeout(() => {
      this.retries++;
      void this.open();
    }, wait);
  }

  whenOpen(): Promise<void> {
    if (this.connected) return Promise.resolve();
    return new Promise((resolve) => this.openWaiters.push(resolve));
  }

  private linkLost(): void {
    this.connected = false;
    this.rtt = null;
    for (const read of this.reads.values()) {
      clearTimeout(read.timer);
      read.reject("closed");
    }
    this.reads.clear();
    for (const call of this.pending.values()) {
      clearTimeout(call.timer);
      call.reject(consoleLost);
    }
    this.pending.clear();
    const chans = [...this.chans.values()];
    this.chans.clear();
    for (const chan of chans) {
      if (chan.sid !== null) chan.onEvent({ type: "closed", reason: consoleLost, retry: true });
    }
    this.setStatus({ state: "disconnected", reason: consoleLost });
    this.reopen();
  }

  private setStatus(status: ServerState): void {
    this.status = status;
    for (const listener of [...this.statusListeners]) listener(status);
  }

  // ---- calls ----

  call<T = unknown>(cmd: string, args: object = {}): Promise<T> {
    if (!this.connected) return Promise.reject(consoleLost);
    if (this.pending.size >= MAX_PENDING) {
      this.post({ t: "close", reason: "too many pending calls" });
      return Promise.reject(consoleLost);
    }
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      const timer = setTimeout(() => {
        if (!this.pending.delete(id)) return;
        reject(consoleLost);
        this.post({ t: "close", reason: "command timeout" });
      }, CALL_TIMEOUT_MS);
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject, timer });
      this.post({ t: "send", text: JSON.stringify({ id, cmd, ...args }) });
    });
  }

  notify(message: object): Promise<void> {
    if (!this.connected) return Promise.reject(consoleLost);
    this.post({ t: "send", text: JSON.stringify(message) });
    return Promise.resolve();
  }

  command(command: { cmd: string; sid?: number; [field: string]: unknown }): Promise<unknown> {
    if (command.cmd === "input" || command.cmd === "ack") return this.notify(command);
    if (command.cmd === "disconnect") {
      for (const [ch, chan] of [...this.chans]) if (chan.sid === command.sid) this.unbind(ch);
      return this.notify(command);
    }
    return this.call(command.cmd, command);
  }

  async appInfo<T = unknown>(): Promise<T> {
    for (;;) {
      await this.whenOpen();
      try {
        return await this.call<T>("appInfo");
      } catch (e) {
        if (e !== consoleLost) throw e;
      }
    }
  }

  serverStatus(): Promise<ServerState> {
    return Promise.resolve(this.status);
  }

  onServerStatus(listener: (s: ServerState) => void): Remover {
    this.statusListeners.add(listener);
    return () => void this.statusListeners.delete(listener);
  }

  onHostOnline(listener: (code: unknown) => void): Remover {
    this.onlineListeners.add(listener);
    return () => void this.onlineListeners.delete(listener);
  }

  private async ping(): Promise<void> {
    if (!this.connected) return;
    const start = this.now();
    try {
      await this.call("ping");
    } catch {
      return;
    }
    const d = this.now() - start;
    this.rtt = this.rtt === null ? d : 0.7 * this.rtt + 0.3 * d;
  }

  // ---- sessions and views ----

  async connect(
    code: string,
    options: ConnectOptions,
    view: { id: number },
    onEvent: (event: SessionEvent) => void,
    clipboard: boolean,
  ): Promise<ConnectReply> {
    const ch = this.nextCh++;
    const chan: Channel = { sid: null, onEvent };
    this.chans.set(ch, chan);
    this.post({ t: "bind", ch, id: view.id });
    try {
      const reply = await this.call<ConnectReply>("connect", { ...options, code, ch, clipboard });
      chan.sid = reply.sid;
      if (this.chans.get(ch) === chan) this.post({ t: "sid", ch, sid: reply.sid });
      return reply;
    } catch (e) {
      this.unbind(ch);
      throw e;
    }
  }

  unbind(ch: number): void {
    if (!this.chans.delete(ch)) return;
    this.post({ t: "unbind", ch });
  }

  view(canvas: HTMLCanvasElement, owner: ViewOwner): ViewHandle {
    const id = this.nextView++;
    const offscreen = canvas.transferControlToOffscreen();
    this.views.set(id, owner);
    this.post({ t: "view", id, canvas: offscreen }, [offscreen]);
    return {
      id,
      setSync: (on) => this.post({ t: "sync", id, on }),
      setAudio: (port) => this.post({ t: "audio", id, port }, port ? [port] : []),
      setMic: (port) => this.post({ t: "mic", id, port }, port ? [port] : []),
      audioClock: (hostUs, t, appliedMs) =>
        this.post({ t: "clock", id, hostUs, at: t + this.timeOrigin, appliedMs }),
      requestKeyframe: () => this.post({ t: "keyframe", id }),
      addCanvas: (stream, c) => {
        const off = c.transferControlToOffscreen();
        this.post({ t: "canvas", id, stream, canvas: off }, [off]);
      },
      setLayout: (stream, area, enhance) =>
        this.post({ t: "layout", id, stream, area, enhance: enhance as "off" | "low" | "medium" | "high" }),
      dispose: () => {
        this.views.delete(id);
        this.post({ t: "drop", id });
      },
    };
  }

  // ---- files the host offered ----

  async remoteList(sid: number, clip: number, path: string[], recursive: boolean): Promise<unknown[]> {
    const reply = await this.call<{ error?: unknown; entries?: unknown[] }>("remoteList", { sid, clip, path, recursive });
    if (reply && reply.error !== undefined && reply.error !== null) throw reply.error;
    return reply?.entries ?? [];
  }

  remoteRead(
    sid: number, clip: number, file: number, path: string[], size: number, mtime: number | null, offset: number, len: number,
  ): Promise<Uint8Array> {
    if (!this.connected) return Promise.reject("closed");
    const req = this.nextRead++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.reads.delete(req)) reject("closed");
      }, READ_TIMEOUT_MS);
      this.reads.set(req, { resolve: resolve as (v: unknown) => void, reject, timer });
      this.post({
        t: "send",
        text: JSON.stringify({ cmd: "remoteRead", sid, clip, file, req, path, size, mtime, offset, len }),
      });
    });
  }

  remoteClose(sid: number, file: number): void {
    if (this.connected) this.post({ t: "send", text: JSON.stringify({ cmd: "remoteClose", sid, file }) });
  }

  // ---- what arrives ----

  private onWorker(m: FromWorker): void {
    switch (m.t) {
      case "open": {
        this.connected = true;
        this.retries = 0;
        const waiters = this.openWaiters;
        this.openWaiters = [];
        for (const w of waiters) w();
        return;
      }
      case "closed":
        return this.linkLost();
      case "text":
        return this.onText(m.text);
      case "cursor":
        return this.views.get(m.id)?.cursor(m.pkt);
      case "size":
        return this.views.get(m.id)?.size(m.stream, m.w, m.h);
      case "undecodable":
        return this.views.get(m.id)?.undecodable(m.codec);
      case "recovered":
        return this.views.get(m.id)?.recovered();
      case "stats":
        return this.views.get(m.id)?.stats(m.decodeMs, m.sync);
      case "fileData": {
        const read = this.reads.get(m.req);
        if (!read) return;
        this.reads.delete(m.req);
        clearTimeout(read.timer);
        if (m.err === NO_FILE_ERROR) read.resolve(m.data);
        else read.reject(fileErrorNames[m.err] ?? "io");
        return;
      }
    }
  }

  private onText(text: string): void {
    let msg: Record<string, unknown>;
    try {
      msg = JSON.parse(text) as Record<string, unknown>;
    } catch {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    switch (msg.type) {
      case "reply": {
        const id = msg.id as number;
        const call = this.pending.get(id);
        if (!call) return;
        this.pending.delete(id);
        clearTimeout(call.timer);
        if ("err" in msg) call.reject(msg.err);
        else call.resolve(msg.ok);
        return;
      }
      case "server":
        return this.setStatus(msg.state as ServerState);
      case "event": {
        const ch = msg.ch as number;
        const chan = this.chans.get(ch);
        if (!chan) return;
        let event = msg.event as SessionEvent;
        if (event?.type === "stats" && typeof event.rttMs === "number" && this.rtt !== null) {
          event = { ...event, rttMs: event.rttMs + this.rtt };
        }
        if (event?.type === "closed") this.unbind(ch);
        chan.onEvent(event);
        return;
      }
      case "hostOnline":
        for (const listener of [...this.onlineListeners]) listener(msg.code);
        return;
      case "fileList":
        // This page offers no files: every request finds its offer expired.
        this.post({ t: "send", text: JSON.stringify({ cmd: "fileListed", req: msg.req, error: "expired" }) });
        return;
      case "fileRead": {
        const frame = fileAnswerFrame(msg.req as number, EXPIRED);
        this.post({ t: "binary", data: frame }, [frame]);
        return;
      }
    }
  }
}

/** The console window's client: the console socket and the shell's commands. */
export class DesktopConsole extends ConsoleClient {
  readonly kind = "desktop";
  private readonly ratio: () => number;

  constructor(deps: ClientDeps = {}) {
    super(() => invoke<string>("console_url"), deps);
    this.ratio = deps.devicePixelRatio ?? (() => (typeof window === "undefined" ? 1 : window.devicePixelRatio || 1));
  }

  readonly frame = {
    minimize: appWindow.minimize,
    toggleMaximize: appWindow.toggleMaximize,
    isMaximized: appWindow.isMaximized,
    onResized: appWindow.onResized,
    close: appWindow.close,
    destroy: appWindow.destroy,
    onCloseRequested: appWindow.onCloseRequested,
  };

  readonly popouts = {
    setFullscreen: (label: string, on: boolean) => invoke("popout_set_fullscreen", { label, on }),
    isFullscreen: (label: string) => invoke<boolean>("popout_fullscreen", { label }),
    focus: (label: string) => invoke("popout_focus", { label }),
    close: (label: string) => invoke("popout_close", { label }),
  };

  readonly updates = {
    status: () => invoke("update_status"),
    onChanged: (listener: (status: unknown) => void) => listen("update-changed", listener),
    check: () => invoke("update_check"),
    install: () => invoke("update_install"),
    openPage: () => invoke("update_open_page"),
    setChannel: (channel: "stable" | "prerelease") => invoke("update_set_channel", { channel }),
    setAutoCheck: (on: boolean) => invoke("update_set_auto_check", { on }),
  };

  localClipboardText(): Promise<string> {
    return invoke<string>("clipboard_text");
  }
  switchToHost(): Promise<unknown> {
    return invoke("switch_to_host");
  }
  loadDevices<T = unknown>(): Promise<T[]> {
    return invoke<T[]>("devices_load");
  }
  saveDevices(devices: unknown[]): Promise<unknown> {
    return invoke("devices_save", { devices });
  }
  setLanguage(lang: "zh" | "en"): Promise<unknown> {
    return invoke("set_language", { lang });
  }
  onLangChanged(listener: (lang: unknown) => void): Remover {
    return listen("lang-changed", listener);
  }
  warpPointer(x: number, y: number): Promise<unknown> {
    const r = this.ratio();
    return invoke("warp_pointer", { x: Math.round(x * r), y: Math.round(y * r) });
  }
  setWindowFullscreen(on: boolean): Promise<unknown> {
    return invoke("set_fullscreen", { on });
  }
  /** Runs the listener whenever a resize leaves the window out of full screen. */
  onWindowFullscreenExit(listener: () => void): Remover {
    return appWindow.onResized(() => {
      invoke<boolean>("window_fullscreen").then(
        (full) => {
          if (!full) listener();
        },
        () => {},
      );
    });
  }
}

/** The title bar leaves the window buttons to the system on a Mac. */
export const nativeWindowButtons = localPlatform === "mac";

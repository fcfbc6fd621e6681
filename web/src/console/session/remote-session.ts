// One controlled computer: its connection attempts and the policy that
// retries them, what the host reports, the quality settings, the sound,
// microphone, privacy and clipboard switches, the notices over the picture,
// and the forwarding of input.
import type { Codec } from "../../lib/media";
import type { ConnectOptions, ConnectReply, Problem, SessionEvent, ViewHandle, ViewOwner } from "../client";
import { downloadRemoteItems } from "../files/download";
import type { RemoteFiles } from "../files/expand";
import { InputCapture, type InputEvent, type MouseMode } from "../input/input-capture";
import type { SyncStats } from "../worker/messages";
import type { JitterStats } from "../audio/jitter-buffer";
import { AttemptGate } from "./attempt-gate";
import type { Located } from "./displays";
import type { CursorRenderer } from "./cursor";
import { formatCode } from "../connect/devices";
import { Picture, readDisplays, type Popout, type Preferences, type ScaleMode } from "./picture";
import { PopoutWindow, type PopoutShell } from "./popout-window";
import { codecNames, codecUsable, preferredCodec, type QualitySettings } from "./presets";
import { toProblem, type Notice } from "./text";

export const RETRY_LIMIT = 30;
export const WAITING_DELAY_MS = 60000;
export const SERVER_LOSS_DELAY_MS = 5000;
export const HIDDEN_FPS = 5;
export const TEXT_CHUNK = 512;

export const closingProblems = new Set([
  "codeNotFound", "rateLimited", "invalidCode", "kicked", "hostKeyChanged", "pairingRequired", "pairingFailed",
  "pairingUnavailable", "peerIncompatible",
]);
export const linkLossProblems = new Set(["notConnected", "serverLost", "serverUnreachable", "consoleLost"]);

export function backoffMs(retries: number): number {
  return Math.min(1000 * 2 ** Math.min(retries, 3), 8000);
}

export type SessionState = "connecting" | "live" | "reconnecting" | "waiting" | "closed";
export type Effective = QualitySettings & { drawCursor: boolean };
export type { StreamWish } from "./picture";

/** What a session uses of the page around it; the client's remote file calls download the host's offers. */
export interface SessionEnv extends RemoteFiles {
  connect(code: string, options: ConnectOptions, view: ViewHandle, onEvent: (e: SessionEvent) => void, clipboard: boolean): Promise<ConnectReply>;
  command(command: { cmd: string; sid?: number; [field: string]: unknown }): Promise<unknown>;
  /** Makes the session's worker view on its first canvas. */
  makeView(canvas: HTMLCanvasElement, owner: ViewOwner): ViewHandle;
  decoders(): readonly Codec[];
  dropDecoder(codec: Codec): void;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** The sound player; its statistics once it plays. */
  audio: { enable(): void; disable(): void; readonly stats?: JitterStats | null };
  mic: { start(): Promise<void>; stop(): void };
  /** The store's enhancement, local-cursor and scroll preferences. */
  preferences?(): Preferences;
  devicePixelRatio?(): number;
  renderCursor?: CursorRenderer;
  warp?(x: number, y: number): Promise<unknown>;
  /** The shell's commands on pop-out windows. */
  popouts?: PopoutShell;
  /** Opens a pop-out window; the browser's by default. */
  openPopout?(title: string): PopoutWindow | null;
}

/** An attached pop-out as the views list them. */
export interface PopoutEntry {
  display: number;
  popout: PopoutWindow;
  gamePaused: boolean;
}

const defaultPreferences: Preferences = { enhance: "off", localCursor: true, scrollStyle: "auto" };

export interface SavedDevice {
  resume?: unknown;
  name?: string;
  os?: string;
  hostKey?: string | null;
  swapCtrlCommand?: boolean;
  mouse?: MouseMode | null;
}

let nextId = 1;

export class RemoteSession {
  readonly id = `s${nextId++}`;
  readonly codeNum: number;
  state: SessionState = "connecting";
  closedReason: Problem | null = null;
  sid: number | null = null;
  resume: unknown = null;
  hostKey: string | null = null;
  safety: string | null = null;
  pairing: string | null;
  retries = 0;
  connectedOnce = false;
  readonly attempt = new AttemptGate();
  disposed = false;
  private retryTimer: unknown = null;
  private attemptAt = 0;
  private onlineAt = -1;
  hostName = "";
  hostOs = "";
  hostPlatform: string | null = null;
  hostCodecs: Codec[] = ["h264"];
  hostActions: string[] = [];
  encoder: Record<string, unknown> | null = null;
  stats = { fps: 0, kbps: 0, rttMs: null as number | null, width: 0, height: 0, direct: false };
  syncStats: SyncStats = { skewMs: null, videoDelayMs: 0, extraMs: 0 };
  /** The worker's mean decoding time of the slowest stream. */
  decodeMs = 0;
  private nextSync: SyncStats | null = null;
  swapCtrlCommand = false;
  clipboardSync = true;
  audioEnabled = true;
  audioOn = false;
  avSync = false;
  syncOn = false;
  audioError: string | null = null;
  foreground = false;
  visible = true;
  micState: string | null = null;
  micDetail: string | null = null;
  micEnabled = false;
  micOn = false;
  micCapturing = false;
  micError: string | null = null;
  privacyState: string | null = null;
  privacyDetail: string | null = null;
  privacyWanted = false;
  remoteFiles: { clip: number; items: unknown[] } | null = null;
  download: { done: number; total: number } | null = null;
  notice: Notice | null = null;
  readonly dismissedTips = new Set<string>();
  version = 0;
  private readonly listeners = new Set<() => void>();
  onConnected: ((s: RemoteSession) => void) | null = null;
  onSettingsChange: ((s: RemoteSession) => void) | null = null;
  onInputSettingsChange: ((s: RemoteSession) => void) | null = null;
  readonly picture: Picture;
  readonly view: ViewHandle;
  readonly input: InputCapture;
  /** Pop-out windows still loading, by display name. */
  readonly opening = new Map<string, PopoutWindow>();

  constructor(
    readonly code: string,
    public settings: QualitySettings,
    private readonly env: SessionEnv,
    device?: SavedDevice,
    pairing?: string,
  ) {
    this.codeNum = Number(code.replace(/\D/g, ""));
    this.pairing = pairing ?? null;
    if (device) {
      this.resume = device.resume ?? null;
      this.hostName = device.name ?? "";
      this.hostOs = device.os ?? "";
      this.hostKey = device.hostKey ?? null;
      this.swapCtrlCommand = device.swapCtrlCommand ?? false;
    }
    this.picture = new Picture({
      view: () => this.view,
      input: () => this.input,
      canSend: () => this.sid !== null && !this.disposed,
      sendView: (streams) => this.send({ cmd: "view", streams }),
      notify: () => this.emit(),
      preferences: () => env.preferences?.() ?? defaultPreferences,
      now: () => env.now(),
      setTimeout: (fn, ms) => env.setTimeout(fn, ms),
      clearTimeout: (h) => env.clearTimeout(h),
      ...(env.devicePixelRatio ? { devicePixelRatio: env.devicePixelRatio } : {}),
      ...(env.renderCursor ? { renderCursor: env.renderCursor } : {}),
      ...(env.warp ? { warp: env.warp } : {}),
    });
    this.view = env.makeView(this.picture.canvases[0]!, {
      cursor: (pkt) => this.picture.onCursor(pkt),
      size: (stream, w, h) => this.picture.onSize(stream, w, h),
      undecodable: (codec) => this.undecodable(codec as Codec),
      recovered: () => {
        if (this.notice?.kind === "h264Undecodable") {
          this.notice = null;
          this.emit();
        }
      },
      stats: (decodeMs, sync) => {
        this.decodeMs = decodeMs;
        this.nextSync = sync as SyncStats;
      },
    });
    this.input = this.newInput();
    this.input.setMode(device?.mouse ?? "auto", false);
  }

  // ---- subscription ----

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
  getVersion(): number {
    return this.version;
  }
  emit(): void {
    // A pop-out's input works while the session is live.
    for (const p of this.picture.popouts.values()) p.input.setInteractive(this.state === "live");
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  get resumeToken(): unknown {
    return this.resume;
  }
  get mouseMode(): MouseMode {
    return this.input.mode;
  }
  get syncActive(): boolean {
    return this.syncOn;
  }
  get displays() {
    return this.picture.displays;
  }
  get maxStreams(): number {
    return this.picture.maxStreams;
  }
  /** The sound player's jitter buffer, while it plays. */
  get audioStats(): JitterStats | null {
    return this.env.audio.stats ?? null;
  }
  get micLive(): boolean {
    return this.micCapturing && this.micState === "ready";
  }

  private send(command: { cmd: string; [field: string]: unknown }): void {
    if (this.sid === null) return;
    this.env.command({ ...command, sid: this.sid }).catch(() => {});
  }

  // ---- attempts ----

  effective(): Effective {
    const { drawCursor: _d, ...plain } = this.settings as QualitySettings & { drawCursor?: boolean };
    const fps = this.visible ? plain.fps : Math.min(plain.fps, HIDDEN_FPS);
    return { ...plain, fps, drawCursor: this.input.mode === "game" };
  }

  private async start(): Promise<void> {
    const g = this.attempt.begin();
    const onEvent = (e: SessionEvent) => {
      if (this.attempt.accepts(g)) this.onEvent(e);
    };
    this.hostPlatform = null;
    this.notice = null;
    this.audioError = null;
    this.micState = null;
    this.micDetail = null;
    this.micOn = false;
    this.privacyState = null;
    this.privacyDetail = null;
    this.attemptAt = this.env.now();
    const s = this.effective();
    const a = this.audioEnabled && this.foreground;
    this.picture.newAttempt();
    const v = this.picture.wantedView();
    let reply: ConnectReply;
    try {
      reply = await this.env.connect(
        this.code,
        { resume: this.resume, hostKey: this.hostKey, pairing: this.pairing, settings: s, audio: a, view: v, privacy: this.privacyWanted },
        this.view,
        onEvent,
        this.clipboardSync,
      );
    } catch (e) {
      this.attempt.finish(g);
      if (!this.attempt.accepts(g) || this.disposed) return;
      throw toProblem(e);
    }
    this.attempt.finish(g);
    if (!this.attempt.accepts(g) || this.disposed) {
      this.env.command({ cmd: "disconnect", sid: reply.sid }).catch(() => {});
      return;
    }
    this.resume = reply.resume;
    this.hostKey = reply.hostKey;
    this.safety = reply.safety;
    this.sid = reply.sid;
    this.hostName = reply.hostName;
    this.hostOs = reply.hostOs;
    this.pairing = null;
    this.connectedOnce = true;
    this.retries = 0;
    this.closedReason = null;
    const now = this.effective();
    if ((Object.keys(now) as (keyof Effective)[]).some((k) => now[k] !== s[k])) this.pushSettings();
    if (v.length > 0) this.picture.sentView = v;
    this.picture.updateView();
    this.audioOn = a;
    if (a) this.env.audio.enable();
    this.applySync();
    this.syncAudio();
    this.emit();
    this.onConnected?.(this);
  }

  async connect(): Promise<void> {
    try {
      await this.start();
    } catch (e) {
      const p = e as Problem;
      if (p.kind !== "kicked" || this.resume === null || this.disposed) throw p;
      this.resume = null;
      if (this.connectedOnce) throw p;
      await this.start();
    }
  }

  async open(): Promise<void> {
    try {
      await this.connect();
    } catch (e) {
      const p = toProblem(e);
      if (p.kind === "hostOffline" && !this.disposed) {
        this.scheduleRetry(p);
        return;
      }
      throw p;
    }
  }

  reconnect(): void {
    if (this.disposed) return;
    this.retries = 0;
    this.state = "reconnecting";
    this.emit();
    this.retryNow();
  }

  pairWith(code: string): void {
    this.pairing = code.replace(/\D/g, "");
    this.reconnect();
  }

  retryNow(): void {
    this.cancelRetry();
    if (this.disposed || this.attempt.attempting) return;
    this.connect().catch((e: unknown) => this.scheduleRetry(toProblem(e)));
  }

  hostOnline(code: unknown): void {
    if (this.disposed || Number(code) !== this.codeNum) return;
    this.onlineAt = this.env.now();
    if (this.state === "waiting") this.retryNow();
  }

  serverConnected(): void {
    if (this.state === "waiting") this.retryNow();
    else if (this.state === "reconnecting" && this.closedReason && linkLossProblems.has(this.closedReason.kind)) this.retryNow();
  }

  private cancelRetry(): void {
    if (this.retryTimer !== null) this.env.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  scheduleRetry(problem: Problem): void {
    if (this.disposed) return;
    this.sid = null;
    this.syncAudio();
    this.syncMic();
    this.closedReason = problem;
    this.cancelRetry();
    let delay: number | null;
    if (problem.kind === "hostOffline") {
      this.state = "waiting";
      delay = this.onlineAt >= this.attemptAt ? 0 : WAITING_DELAY_MS;
      this.retries = 0;
    } else if (closingProblems.has(problem.kind)) {
      this.state = "closed";
      delay = null;
    } else if (linkLossProblems.has(problem.kind)) {
      this.state = "reconnecting";
      delay = SERVER_LOSS_DELAY_MS;
    } else if (this.retries >= RETRY_LIMIT) {
      this.state = "closed";
      delay = null;
    } else {
      this.state = "reconnecting";
      delay = backoffMs(this.retries);
      this.retries++;
    }
    this.emit();
    if (delay !== null) this.retryTimer = this.env.setTimeout(() => this.retryNow(), delay);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.attempt.invalidate();
    this.cancelRetry();
    this.input.dispose();
    for (const w of [...this.opening.values()]) w.close();
    this.opening.clear();
    this.picture.dispose();
    this.view.dispose();
    if (this.sid !== null) this.env.command({ cmd: "disconnect", sid: this.sid }).catch(() => {});
    this.sid = null;
    this.state = "closed";
    this.env.audio.disable();
    this.syncMic();
    this.emit();
  }

  // ---- the host's events ----

  onEvent(e: SessionEvent): void {
    switch (e.type) {
      case "hello": {
        this.state = "live";
        this.hostName = String(e.hostname ?? this.hostName);
        this.hostOs = String(e.os ?? this.hostOs);
        this.hostPlatform = (e.platform as string) ?? null;
        if ((this.hostPlatform === "android" || this.hostPlatform === "ios") && this.input.mode !== "auto") {
          this.input.setMode("auto", false);
          this.pushSettings();
        }
        this.hostActions = Array.isArray(e.actions) ? (e.actions as string[]) : [];
        if (this.hostPlatform === "ios") this.notice = { kind: "iosViewOnly" };
        this.picture.maxStreams = Math.max(1, typeof e.maxStreams === "number" ? e.maxStreams : 1);
        this.takeDisplays(e);
        this.hostCodecs = Array.isArray(e.codecs) ? (e.codecs as Codec[]) : ["h264"];
        this.fitCodec();
        this.picture.updateView();
        break;
      }
      case "displays":
        if (Array.isArray(e.displays) && e.displays.length > 0 && this.notice?.kind === "noDisplays") this.notice = null;
        this.takeDisplays(e);
        this.picture.updateView();
        break;
      case "stats":
        this.stats = {
          fps: Number(e.fps ?? 0),
          kbps: Number(e.kbps ?? 0),
          rttMs: typeof e.rttMs === "number" ? e.rttMs : null,
          width: Number(e.width ?? 0),
          height: Number(e.height ?? 0),
          direct: Boolean(e.direct),
        };
        if (this.nextSync) this.syncStats = this.nextSync;
        break;
      case "encoder":
        if ((typeof e.stream === "number" ? e.stream : 0) !== 0) return;
        this.encoder = { codec: e.codec, name: e.name, hardware: e.hardware, width: e.width, height: e.height };
        break;
      case "mic":
        this.micState = (e.state as string) ?? null;
        this.micDetail = (e.detail as string) ?? null;
        this.syncMic();
        break;
      case "privacy":
        this.privacyState = (e.state as string) ?? null;
        this.privacyDetail = (e.detail as string) ?? null;
        this.privacyWanted = this.privacyState === "on" || this.privacyState === "starting";
        break;
      case "clipboardFiles":
        this.remoteFiles = { clip: e.clip as number, items: (e.items as unknown[]) ?? [] };
        break;
      case "fileError":
        this.notice = { kind: "fileError", name: e.name, error: e.error };
        break;
      case "notice":
        this.takeNotice(e.notice as Notice);
        break;
      case "closed":
        return this.closed(e);
    }
    this.emit();
  }

  private takeDisplays(e: SessionEvent): void {
    const p = this.picture;
    const displays = Array.isArray(e.displays) ? readDisplays(e.displays) : p.displays;
    const current = typeof e.current === "number" ? e.current : p.currentDisplay;
    const shown = Array.isArray(e.shown) ? e.shown.filter((n): n is number => typeof n === "number") : null;
    p.setShown(displays, current, shown);
  }

  private closed(e: SessionEvent): void {
    if (this.disposed) return;
    this.attempt.invalidate();
    this.cancelRetry();
    this.input.reset();
    const reason = (e.reason as Problem) ?? { kind: "sessionEnded" };
    if (e.retry) {
      this.scheduleRetry(reason);
      return;
    }
    this.sid = null;
    this.syncAudio();
    this.syncMic();
    this.closedReason = reason;
    if (reason.kind === "codeChanged" || reason.kind === "kicked") this.resume = null;
    this.state = "closed";
    this.emit();
  }

  private takeNotice(n: Notice): void {
    const shown = this.notice?.kind;
    switch (n.kind) {
      case "captureRecovered":
        if (shown === "captureFailed") this.notice = null;
        return;
      case "audioRecovered":
        this.audioError = null;
        if (shown === "audioFailed") this.notice = null;
        return;
      case "missingPermissions":
        if (!n.screen && !n.input) {
          if (shown === "missingPermissions" || shown === "androidNoInput") this.notice = null;
        } else {
          this.notice = this.hostPlatform === "android" ? { kind: "androidNoInput" } : n;
        }
        return;
      case "awdl":
        if (n.active) {
          if (!this.notice && !this.dismissedTips.has("awdl")) this.notice = n;
        } else if (shown === "awdl") {
          this.notice = null;
        }
        return;
      case "windowsToGo":
        if (!this.notice && !this.dismissedTips.has("windowsToGo")) this.notice = n;
        return;
      case "audioFailed":
        this.audioError = (n.detail as string) ?? null;
        if (!this.notice || shown === "audioFailed") this.notice = n;
        return;
      default:
        this.notice = n;
    }
  }

  dismissNotice(): void {
    const kind = this.notice?.kind;
    if (kind === "awdl" || kind === "windowsToGo") this.dismissedTips.add(kind);
    this.notice = null;
    this.emit();
  }

  // ---- codecs and settings ----

  private fitCodec(): void {
    if (!codecUsable(this.settings.codec, this.env.decoders(), this.hostCodecs)) {
      this.updateSettings({ ...this.settings, codec: preferredCodec(this.env.decoders(), this.hostCodecs) });
    }
  }

  private undecodable(c: Codec): void {
    if (c === "h264") {
      this.notice = { kind: "h264Undecodable" };
      this.emit();
      return;
    }
    this.env.dropDecoder(c);
    if (this.settings.codec === c) {
      const n = preferredCodec(this.env.decoders(), this.hostCodecs);
      console.warn(`can't decode ${c} here, switching to ${n}`);
      this.notice = { kind: "codecFallback", codec: codecNames[c], to: codecNames[n] };
      this.updateSettings({ ...this.settings, codec: n });
    } else {
      console.warn(`can't decode ${c} here`);
    }
  }

  pushSettings(): void {
    this.send({ cmd: "settings", settings: this.effective() });
  }

  updateSettings(settings: QualitySettings): void {
    this.settings = settings;
    this.pushSettings();
    this.emit();
    this.onSettingsChange?.(this);
  }

  // ---- switches ----

  setVisible(on: boolean): void {
    if (on === this.visible) return;
    this.visible = on;
    this.pushSettings();
    if (on) this.view.requestKeyframe();
  }

  setForeground(on: boolean): void {
    if (on === this.foreground) return;
    this.foreground = on;
    this.syncAudio();
    this.syncMic();
  }

  private applySync(): void {
    this.syncOn = this.avSync && this.audioOn;
    this.view.setSync(this.syncOn);
  }

  private syncAudio(): void {
    const wanted = this.audioEnabled && this.foreground && this.sid !== null && !this.disposed;
    if (wanted === this.audioOn) return;
    this.audioOn = wanted;
    if (wanted) this.env.audio.enable();
    else this.env.audio.disable();
    this.applySync();
    this.send({ cmd: "audio", enabled: wanted });
    if (!wanted && (this.audioError !== null || this.notice?.kind === "audioFailed")) {
      this.audioError = null;
      if (this.notice?.kind === "audioFailed") this.notice = null;
      this.emit();
    }
  }

  setAudioEnabled(on: boolean): void {
    this.audioEnabled = on;
    this.syncAudio();
    this.emit();
  }

  setAvSync(on: boolean): void {
    this.avSync = on;
    this.applySync();
    this.emit();
  }

  syncMic(): void {
    const e =
      this.micEnabled && this.foreground && this.sid !== null && !this.disposed && this.micState !== null && this.micState !== "unsupported";
    if (e !== this.micOn && this.sid !== null) this.send({ cmd: "mic", enabled: e });
    this.micOn = e;
    const capture = e && this.micState === "ready";
    if (capture === this.micCapturing) return;
    this.micCapturing = capture;
    if (!capture) {
      this.env.mic.stop();
      return;
    }
    this.env.mic.start().catch((err: unknown) => {
      if (this.micCapturing) this.micFailed(typeof err === "string" ? err : "failed");
    });
  }

  micFailed(error: string): void {
    this.micCapturing = false;
    this.env.mic.stop();
    this.micError = error;
    this.micEnabled = false;
    this.syncMic();
    this.emit();
  }

  setMicEnabled(on: boolean): void {
    this.micEnabled = on;
    if (on) this.micError = null;
    this.syncMic();
    this.emit();
  }

  setPrivacy(on: boolean): void {
    this.privacyWanted = on;
    if (this.sid !== null && this.privacyState !== null) {
      this.send({ cmd: "privacy", on });
      this.privacyState = on ? "starting" : "off";
      this.privacyDetail = null;
    }
    this.emit();
  }

  setClipboardSync(on: boolean): void {
    this.clipboardSync = on;
    this.send({ cmd: "clipboardSync", enabled: on });
    this.emit();
  }

  setMouseMode(mode: MouseMode): void {
    this.input.setMode(mode, true);
    this.input.focus();
  }

  setSwapCtrlCommand(on: boolean): void {
    if (this.hostPlatform !== "mac" || on === this.swapCtrlCommand) return;
    this.swapCtrlCommand = on;
    this.onInputSettingsChange?.(this);
    this.emit();
  }

  // ---- input ----

  private newInput(): InputCapture {
    return new InputCapture({
      canvas: this.picture.screen,
      connected: () => this.sid !== null && !this.disposed,
      send: (events) => this.send({ cmd: "input", events }),
      locate: (x, y) => this.picture.locate(x, y),
      onModeChange: () => this.emit(),
      onMouseMode: (mode) => this.mouseModeChosen(mode, null),
      shouldSwapCtrlCommand: () => this.hostPlatform === "mac" && this.swapCtrlCommand,
      ...(this.env.devicePixelRatio ? { devicePixelRatio: this.env.devicePixelRatio } : {}),
    });
  }

  /** A mode chosen on one capture goes to the others without coming back. */
  private mouseModeChosen(mode: MouseMode, from: Popout | null): void {
    if (from) this.input.setMode(mode, false);
    for (const p of this.picture.popouts.values()) if (p !== from) p.input.setMode(mode, false);
    this.pushSettings();
    this.emit();
    this.onInputSettingsChange?.(this);
  }

  sendCombo(codes: string[]): void {
    const events: InputEvent[] = [
      ...codes.map((code) => ({ type: "key", code, down: true })),
      ...[...codes].reverse().map((code) => ({ type: "key", code, down: false })),
    ];
    this.input.enqueue(events, true);
  }

  sendSystem(action: string): void {
    if (this.hostActions.includes(action)) this.input.enqueue([{ type: "system", action }], true);
  }

  sendText(text: string): void {
    if (!text) return;
    const points = [...text.replace(/\r\n/g, "\n").replace(/\n/g, "\r")];
    const events: InputEvent[] = [];
    for (let i = 0; i < points.length; i += TEXT_CHUNK) events.push({ type: "text", text: points.slice(i, i + TEXT_CHUNK).join("") });
    this.input.enqueue(events, true);
  }

  // ---- remote files ----

  async downloadRemoteFiles(): Promise<void> {
    const offer = this.remoteFiles;
    if (!offer || this.sid === null || this.download) return;
    this.download = { done: 0, total: 0 };
    this.emit();
    let last = -Infinity;
    try {
      const saved = await downloadRemoteItems(this.env, this.sid, offer.clip, offer.items, (done, total) => {
        this.download = { done, total };
        const now = this.env.now();
        if (now - last > 200 || done === total) {
          last = now;
          this.emit();
        }
      });
      if (saved && this.remoteFiles === offer) this.remoteFiles = null;
    } catch (e) {
      const first = offer.items.length === 1 ? (offer.items[0] as { path?: string[] })?.path?.[0] : undefined;
      this.notice = { kind: "fileError", name: first ?? String(offer.items.length), error: typeof e === "string" ? e : "io" };
    }
    this.download = null;
    this.emit();
  }

  // ---- the picture ----

  attach(el: HTMLElement): void {
    this.picture.attach(el);
  }
  detach(): void {
    this.picture.detach();
  }
  setInteractive(on: boolean): void {
    this.picture.setInteractive(on);
  }
  setScaleMode(mode: ScaleMode, zoom = 1): void {
    this.picture.setScaleMode(mode, zoom);
  }
  selectDisplay(index: number): void {
    if (this.isPopped(index)) this.dockDisplay(index);
    this.picture.selectDisplay(index);
  }
  setAllDisplays(on: boolean): void {
    this.picture.setAllDisplays(on);
  }
  canShowAll(): boolean {
    return this.picture.canShowAll();
  }
  locate(x: number, y: number): Located {
    return this.picture.locate(x, y);
  }
  /** The picture's layout and cursor follow the store's preferences. */
  refreshLayout(): void {
    this.picture.refreshLayout();
  }
  refreshCursor(): void {
    this.picture.refreshCursor();
  }

  // ---- pop-out windows ----

  get popouts(): ReadonlyMap<string, Popout> {
    return this.picture.popouts;
  }

  /** Attached, or its window still loading. */
  isPopped(index: number): boolean {
    const name = this.picture.displays[index]?.name;
    return name !== undefined && (this.opening.has(name) || this.picture.popouts.has(name));
  }

  canPopOut(index: number): boolean {
    const p = this.picture;
    if (!p.displays[index] || this.state !== "live" || p.maxStreams < 2 || this.isPopped(index)) return false;
    const wanted = p.wantedDisplays();
    // A shown display leaves only when another stays in the main window.
    if (wanted.includes(index)) return wanted.some((i) => i !== index && !this.isPopped(i));
    let openingUnwanted = 0;
    for (const name of this.opening.keys()) {
      const i = p.displays.findIndex((d) => d.name === name);
      if (i >= 0 && !wanted.includes(i)) openingUnwanted++;
    }
    return wanted.length + openingUnwanted < Math.min(p.maxStreams, 4);
  }

  /** Opens a window for the display; false when it may not or none could be opened. */
  popOut(index: number): boolean {
    if (!this.canPopOut(index)) return false;
    const name = this.picture.displays[index]!.name;
    const title = this.hostName || formatCode(this.code);
    const win = this.env.openPopout ? this.env.openPopout(title) : PopoutWindow.open(title, this.env.popouts ?? null);
    if (!win) return false;
    this.opening.set(name, win);
    win.onClosed = () => {
      if (this.opening.get(name) === win) this.opening.delete(name);
      this.emit();
    };
    win.onReady = () => {
      if (this.opening.get(name) === win) this.opening.delete(name);
      if (this.disposed || this.picture.popouts.has(name) || !this.picture.displays.some((d) => d.name === name)) {
        win.onClosed = null;
        win.close();
        this.emit();
        return;
      }
      this.attachPopout(name, win);
    };
    this.emit();
    return true;
  }

  private attachPopout(name: string, win: PopoutWindow): void {
    const entry: Popout = { name, popout: win, input: null as unknown as InputCapture };
    entry.input = new InputCapture({
      canvas: win.screen!,
      connected: () => this.sid !== null && !this.disposed,
      send: (events) => this.send({ cmd: "input", events }),
      locate: (x, y) => this.picture.locatePopout(entry, x, y),
      onModeChange: () => this.emit(),
      onMouseMode: (mode) => this.mouseModeChosen(mode, entry),
      shouldSwapCtrlCommand: () => this.hostPlatform === "mac" && this.swapCtrlCommand,
      devicePixelRatio: () => win.dpr,
    });
    entry.input.setMode(this.input.mode, false);
    entry.input.setRemoteCursorHidden(!this.picture.cursor.visible);
    entry.input.setInteractive(this.state === "live");
    this.picture.popouts.set(name, entry);
    win.onClosed = () => {
      this.picture.forgetPopout(entry);
      this.picture.popoutsChanged();
    };
    win.onResize = () => this.picture.layout();
    win.onChange = () => this.emit();
    this.input.releaseAll();
    this.picture.popoutsChanged();
    win.focus();
  }

  /** Brings the display back into the main window. */
  dockDisplay(index: number): void {
    const name = this.picture.displays[index]?.name;
    if (name === undefined) return;
    const loading = this.opening.get(name);
    if (loading) {
      this.opening.delete(name);
      loading.onClosed = null;
      loading.close();
      this.emit();
      return;
    }
    const p = this.picture.popouts.get(name);
    if (!p) return;
    this.picture.detachPopout(p);
    this.picture.popoutsChanged();
  }

  focusPopout(index: number): void {
    (this.picture.popoutOf(index)?.popout as PopoutWindow | undefined)?.focus();
  }

  /** The attached pop-outs whose display still exists, in attach order. */
  popoutWindows(): PopoutEntry[] {
    const out: PopoutEntry[] = [];
    for (const p of this.picture.popouts.values()) {
      const display = this.picture.displays.findIndex((d) => d.name === p.name);
      if (display >= 0) out.push({ display, popout: p.popout as PopoutWindow, gamePaused: p.input.gamePaused });
    }
    return out;
  }

  dismissRemoteFiles(): void {
    this.remoteFiles = null;
    this.emit();
  }
}

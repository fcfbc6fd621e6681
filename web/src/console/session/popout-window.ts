// A window of its own for one remote display, as the console page sees it.
// The page opens a blank window and builds its content from its own
// document: its styles, a stage with the picture's screen and a layer for
// the window's bar. The pop-out runs no script of its own; everything here
// runs on the console page's thread, and every timer and shell answer is
// checked against `closed` when it completes.
import type { Area } from "../worker/messages";

export const LOAD_TIMEOUT_MS = 5000;
export const LOAD_POLL_MS = 20;
export const CLOSED_CHECK_MS = 500;
export const FULLSCREEN_CHECK_MS = 250;
export const FULLSCREEN_SETTLE_MS = 1500;

/** The shell's commands on pop-out windows, by label. */
export interface PopoutShell {
  focus(label: string): Promise<unknown>;
  close(label: string): Promise<unknown>;
  isFullscreen(label: string): Promise<boolean>;
  setFullscreen(label: string, on: boolean): Promise<unknown>;
}

const noShell: PopoutShell = {
  focus: () => Promise.reject(new Error("no shell")),
  close: () => Promise.reject(new Error("no shell")),
  isFullscreen: () => Promise.reject(new Error("no shell")),
  setFullscreen: () => Promise.reject(new Error("no shell")),
};

/** Every open pop-out of the page; they all close when the page goes. */
const open = new Set<PopoutWindow>();
let opened = 0;
let watching: Window | null = null;

/** The label of the next window: "popout-", the time in base 36, "-", a page-wide counter. */
export function nextLabel(now = Date.now()): string {
  return `popout-${now.toString(36)}-${(opened++).toString(36)}`;
}

export function openPopouts(): readonly PopoutWindow[] {
  return [...open];
}

function closeAll(): void {
  for (const p of [...open]) {
    p.checkClosed();
    p.close();
  }
}

// Keys whose browser actions (reload, print, find…) would act on the blank window.
const blockedWithCtrl = new Set(["r", "p", "f", "g", "j", "u"]);

export class PopoutWindow {
  doc: Document | null = null;
  root: HTMLElement | null = null;
  host: HTMLElement | null = null;
  screen: HTMLElement | null = null;
  ui: HTMLElement | null = null;
  ready = false;
  closed = false;
  fullscreen = false;
  onReady: (() => void) | null = null;
  onClosed: (() => void) | null = null;
  onResize: (() => void) | null = null;
  onChange: (() => void) | null = null;
  private closedTimer: ReturnType<typeof setInterval> | null = null;
  private loadTimer: ReturnType<typeof setTimeout> | null = null;
  private fsTimer: ReturnType<typeof setTimeout> | null = null;
  private fsAt = -Infinity;
  private lastViewport: Area | null = null;
  private readonly stops: (() => void)[] = [];
  private readonly openedAt = Date.now();

  /** A new window for `title`, or null when the browser gave none. */
  static open(title: string, shell: PopoutShell | null = null, main: Window = window): PopoutWindow | null {
    const label = nextLabel();
    let win: Window | null = null;
    try {
      win = main.open(`about:blank#${label}`, label, "popup");
    } catch (e) {
      console.warn("can't open a popout window", e);
      return null;
    }
    if (!win) {
      console.warn("can't open a popout window");
      return null;
    }
    if (watching !== main) {
      watching = main;
      main.addEventListener("pagehide", closeAll);
    }
    return new PopoutWindow(label, win, title, shell ?? noShell, main);
  }

  private constructor(
    readonly label: string,
    readonly win: Window,
    private title: string,
    private readonly shell: PopoutShell,
    private readonly main: Window,
  ) {
    open.add(this);
    this.closedTimer = setInterval(() => this.checkClosed(), CLOSED_CHECK_MS);
    this.loadTimer = setTimeout(() => this.poll(), 0);
  }

  /** The picture box in device pixels; the last known one while it has none. */
  get viewport(): Area | null {
    const host = this.host;
    if (this.ready && !this.closed && host && host.clientWidth > 0 && host.clientHeight > 0) {
      this.lastViewport = { w: Math.floor(host.clientWidth * this.dpr), h: Math.floor(host.clientHeight * this.dpr) };
    }
    return this.lastViewport;
  }

  get dpr(): number {
    try {
      const r = this.win.devicePixelRatio;
      return r > 0 ? r : 1;
    } catch {
      return 1;
    }
  }

  setTitle(title: string): void {
    this.title = title;
    if (this.ready && !this.closed && this.doc && this.doc.title !== title) this.doc.title = title;
  }

  focus(): void {
    void this.shell
      .focus(this.label)
      .catch(() => this.win.focus())
      .then(() => {
        if (this.ready && !this.closed) this.screen?.focus({ preventScroll: true });
      });
  }

  async setFullscreen(on: boolean): Promise<void> {
    if (!this.ready || this.closed || !this.doc) return;
    const doc = this.doc;
    this.fsAt = Date.now();
    this.apply(on);
    const keyboard = (this.win.navigator as Navigator & { keyboard?: { lock?(): Promise<void>; unlock?(): void } }).keyboard;
    try {
      if (on) {
        if (!doc.fullscreenElement) await doc.documentElement.requestFullscreen();
        await keyboard?.lock?.();
      } else {
        keyboard?.unlock?.();
        if (doc.fullscreenElement) await doc.exitFullscreen();
      }
    } catch {
      // the window system's full screen below still applies
    }
    if (this.closed) return;
    await this.shell.setFullscreen(this.label, on).catch(() => {});
    this.fsAt = Date.now();
    if (!this.closed) this.screen?.focus({ preventScroll: true });
  }

  /** Closes the pop-out when its window was closed or now holds another document. */
  checkClosed(): void {
    if (this.closed) return;
    let gone: boolean;
    try {
      gone = this.win.closed || (this.ready && this.win.document !== this.doc);
    } catch {
      gone = true;
    }
    if (gone) this.close();
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    open.delete(this);
    if (this.closedTimer !== null) clearInterval(this.closedTimer);
    if (this.loadTimer !== null) clearTimeout(this.loadTimer);
    if (this.fsTimer !== null) clearTimeout(this.fsTimer);
    this.closedTimer = this.loadTimer = this.fsTimer = null;
    for (const stop of this.stops.splice(0)) stop();
    let stillOpen: boolean;
    try {
      stillOpen = !this.win.closed;
    } catch {
      stillOpen = false;
    }
    if (stillOpen) {
      void this.shell.close(this.label).catch(() => {
        try {
          this.win.close();
        } catch {
          // already gone
        }
      });
    }
    this.onClosed?.();
  }

  // ---- opening ----

  private loaded(): boolean {
    try {
      return this.win.location.href.endsWith(`#${this.label}`) && this.win.document.readyState === "complete";
    } catch {
      return false;
    }
  }

  private poll(): void {
    this.loadTimer = null;
    if (this.closed) return;
    if (this.loaded()) {
      this.build();
      return;
    }
    if (Date.now() - this.openedAt > LOAD_TIMEOUT_MS) {
      console.warn("the popout window didn't load");
      this.close();
      return;
    }
    this.loadTimer = setTimeout(() => this.poll(), LOAD_POLL_MS);
  }

  private build(): void {
    const { win } = this;
    const doc = win.document;
    const main = this.main.document;
    this.doc = doc;
    doc.title = this.title;
    doc.documentElement.lang = main.documentElement.lang;
    for (const c of main.documentElement.classList) if (c.startsWith("os-")) doc.documentElement.classList.add(c);
    for (const el of main.head.querySelectorAll("style, link[rel~='stylesheet']")) {
      const copy = doc.importNode(el, true) as HTMLElement;
      if (el.tagName === "LINK") copy.setAttribute("href", (el as HTMLLinkElement).href);
      doc.head.append(copy);
    }
    const make = (tag: string, className: string) => {
      const el = doc.createElement(tag);
      el.className = className;
      return el;
    };
    this.root = make("div", "popout");
    const stage = make("div", "stage popout-stage");
    this.host = make("div", "canvas-host");
    this.screen = make("div", "remote-screen");
    this.screen.tabIndex = 0;
    this.ui = make("div", "popout-ui");
    this.host.append(this.screen);
    stage.append(this.host);
    this.root.append(stage, this.ui);
    doc.body.append(this.root);
    this.watch(doc);
    this.ready = true;
    this.onReady?.();
  }

  private listen(target: EventTarget, type: string, fn: (e: Event) => void, options?: AddEventListenerOptions): void {
    target.addEventListener(type, fn, options);
    this.stops.push(() => target.removeEventListener(type, fn, options));
  }

  private watch(doc: Document): void {
    const win = this.win as Window & typeof globalThis;
    const resized = () => this.onResize?.();
    if (typeof win.ResizeObserver === "function") {
      const observer = new win.ResizeObserver(resized);
      observer.observe(this.host!);
      this.stops.push(() => observer.disconnect());
    }
    // The device pixel ratio: a query for the current one, made anew after each change.
    let query: MediaQueryList | null = null;
    const onRatio = () => {
      arm();
      resized();
    };
    const arm = () => {
      query?.removeEventListener("change", onRatio);
      query = win.matchMedia?.(`(resolution: ${this.dpr}dppx)`) ?? null;
      query?.addEventListener("change", onRatio);
    };
    arm();
    this.stops.push(() => query?.removeEventListener("change", onRatio));
    this.listen(win, "resize", () => this.scheduleFullscreenCheck());
    this.listen(doc, "fullscreenchange", () => {
      if (!doc.fullscreenElement && this.fullscreen) void this.setFullscreen(false);
    });
    this.listen(win, "keydown", (e) => {
      const k = e as KeyboardEvent;
      if (k.key === "F5" || ((k.ctrlKey || k.metaKey) && blockedWithCtrl.has(k.key.toLowerCase()))) k.preventDefault();
    });
    for (const type of ["contextmenu", "dragover", "drop"]) this.listen(doc, type, (e) => e.preventDefault());
    this.listen(win, "pagehide", () => this.close());
  }

  // ---- full screen ----

  private apply(on: boolean): void {
    if (on === this.fullscreen) return;
    this.fullscreen = on;
    this.root?.classList.toggle("immersive", on);
    this.onChange?.();
  }

  private scheduleFullscreenCheck(): void {
    if (this.fsTimer !== null) clearTimeout(this.fsTimer);
    this.fsTimer = setTimeout(() => {
      this.fsTimer = null;
      if (this.closed || Date.now() - this.fsAt < FULLSCREEN_SETTLE_MS) return;
      this.shell.isFullscreen(this.label).then(
        (full) => {
          if (this.closed || full === this.fullscreen || Date.now() - this.fsAt <= FULLSCREEN_SETTLE_MS) return;
          if (full) this.apply(true);
          else void this.setFullscreen(false);
        },
        () => {},
      );
    }, FULLSCREEN_CHECK_MS);
  }
}

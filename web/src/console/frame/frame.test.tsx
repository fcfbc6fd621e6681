import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../../lib/i18n";
import { ConfirmDialog } from "./confirm-dialog";
import { COPIED_MS, CopyButton } from "./app-menu";
import { frameClient, framePage } from "./testing";
import { TitleBar } from "./title-bar";
import { WindowButtons } from "./window-buttons";

// jsdom has no pointer events: a mouse event with the pointer's id stands in.
if (typeof window.PointerEvent === "undefined") {
  class PointerEventLike extends MouseEvent {
    readonly pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 0;
    }
  }
  window.PointerEvent = PointerEventLike as unknown as typeof PointerEvent;
}

beforeEach(() => changeLanguage("en"));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function renderBar(n: number, opts: { draft?: boolean } = {}, client = frameClient()) {
  const t = framePage(n, opts);
  render(<TitleBar page={t.page} client={client} native={false} />);
  return t;
}

const tabs = () =>
  [...document.querySelectorAll(".tabstrip > *")].map((el) =>
    el.classList.contains("tab-add") ? "+" : el.classList.contains("pinned") ? `grid ${el.textContent}` : (el.querySelector(".tab-title")?.textContent ?? ""),
  );

describe("tab strip", () => {
  it.each([
    [1, false, ["host-s1", "+"]],
    [2, false, ["grid 2", "host-s1", "host-s2", "+"]],
    [1, true, ["host-s1", "New connection", "+"]],
  ])("%i sessions, draft %s: %j", (n, draft, shown) => {
    renderBar(n, { draft });
    expect(tabs()).toEqual(shown);
  });

  it("offers closing the draft only beside a session, and the new-tab button opens it", () => {
    const t = renderBar(0);
    expect(tabs()).toEqual(["New connection", "+"]);
    expect(screen.queryByTitle("Close (Ctrl+W)")).toBeNull();
    cleanup();
    const u = renderBar(1);
    fireEvent.click(screen.getByTitle("New connection (Ctrl+T)"));
    expect(u.store.get().view).toBe("new");
    fireEvent.click(screen.getByTitle("Close (Ctrl+W)"));
    expect([u.store.get().draft, u.store.get().view]).toEqual([null, "s1"]);
    expect(t.store.get().view).toBe("new");
  });

  it("selects a tab on a primary press, closes it on a middle click, and its close button leaves the selection", () => {
    const t = renderBar(3);
    const tab = (id: string) => document.querySelector(`[data-session="${id}"]`)!;
    fireEvent.pointerDown(tab("s2"), { button: 2, clientX: 0 });
    expect(t.store.get().view).toBe("s1");
    fireEvent.pointerDown(tab("s2"), { button: 0, clientX: 0 });
    fireEvent.pointerUp(tab("s2"));
    expect(t.store.get().view).toBe("s2");
    const close = tab("s3").querySelector(".tab-close")!;
    fireEvent.pointerDown(close, { button: 0 });
    fireEvent.click(close);
    expect(t.ops.closeTab).toHaveBeenLastCalledWith("s3");
    expect(t.store.get().view).toBe("s2");
    fireEvent(tab("s1"), new MouseEvent("auxclick", { bubbles: true, button: 1 }));
    expect(t.ops.closeTab).toHaveBeenLastCalledWith("s1");
    expect(t.store.get().sessions.map((s) => s.id)).toEqual(["s2"]);
  });

  it("shows a session's state in its tab's icon and tooltip", () => {
    const t = renderBar(2);
    const tab = () => document.querySelector('[data-session="s2"]') as HTMLElement;
    expect(tab().title).toBe("host-s2 · 123 452\n30 fps · 20 ms");
    expect(tab().querySelector(".avatar")?.textContent).toBe("H");
    act(() => t.sessions[1]!.set({ state: "reconnecting" }));
    expect(tab().querySelector(".spinner")).not.toBeNull();
    act(() => t.sessions[1]!.set({ state: "closed" }));
    expect([tab().className, tab().querySelector(".tab-warn") !== null]).toEqual(["tab closed", true]);
  });
});

describe("dragging a session tab", () => {
  // Three 100-px tabs laid out side by side in store order.
  beforeEach(() => {
    const place = (el: HTMLElement) => [...el.parentElement!.querySelectorAll("[data-session]")].indexOf(el);
    vi.spyOn(HTMLElement.prototype, "offsetLeft", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.session ? 100 * place(this) : 0;
    });
    vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockImplementation(function (this: HTMLElement) {
      return this.dataset.session ? 100 : 0;
    });
  });

  function dragFrom(id: string) {
    const t = renderBar(3);
    const el = document.querySelector(`[data-session="${id}"]`) as HTMLElement;
    fireEvent.pointerDown(el, { button: 0, clientX: 0, pointerId: 1 });
    const move = (x: number) => fireEvent.pointerMove(el, { clientX: x, pointerId: 1 });
    const order = () => t.store.get().sessions.map((s) => s.id).join(" ");
    const shift = () => (el.classList.contains("dragging") ? el.style.transform : "");
    return { t, el, move, order, shift };
  }

  it("starts at 4 px and swaps past half the neighbour's distance", () => {
    const d = dragFrom("s1");
    d.move(3);
    expect(d.shift()).toBe("");
    d.move(-4);
    expect(d.shift()).toBe("translateX(0px)");
    d.move(4);
    expect(d.shift()).toBe("translateX(4px)");
    d.move(50);
    expect(d.order()).toBe("s1 s2 s3");
    d.move(51);
    expect([d.order(), d.shift()]).toEqual(["s2 s1 s3", "translateX(-49px)"]);
    d.move(90);
    expect([d.order(), d.shift()]).toEqual(["s2 s1 s3", "translateX(-10px)"]);
    d.move(49);
    expect([d.order(), d.shift()]).toEqual(["s1 s2 s3", "translateX(49px)"]);
    fireEvent.pointerUp(d.el, { pointerId: 1 });
    expect([d.el.className, d.el.style.transform]).toEqual(["tab live active", ""]);
  });

  it("never slides past the first or the last session tab", () => {
    const d = dragFrom("s2");
    d.move(-80);
    expect([d.order(), d.shift()]).toEqual(["s2 s1 s3", "translateX(20px)"]);
    d.move(-300);
    expect([d.order(), d.shift()]).toEqual(["s2 s1 s3", "translateX(0px)"]);
    d.move(600);
    expect(d.order()).toBe("s1 s2 s3");
    d.move(600);
    expect([d.order(), d.shift()]).toEqual(["s1 s3 s2", "translateX(0px)"]);
    fireEvent.pointerCancel(d.el, { pointerId: 1 });
    expect(d.el.classList.contains("dragging")).toBe(false);
  });
});

describe("menus", () => {
  it("a popover survives the click that opened it; a press outside or Escape closes it and refocuses the picture", async () => {
    vi.useFakeTimers();
    const t = renderBar(1);
    const button = screen.getByRole("button", { name: /Relay server/ });
    fireEvent.pointerDown(button);
    fireEvent.click(button);
    act(() => vi.advanceTimersByTime(1));
    expect(document.querySelector(".server-panel")).not.toBeNull();
    fireEvent.pointerDown(document.querySelector(".server-panel")!);
    expect(document.querySelector(".server-panel")).not.toBeNull();
    fireEvent.pointerDown(document.body);
    expect(document.querySelector(".server-panel")).toBeNull();
    expect(t.ops.focusCurrentSession).toHaveBeenCalledTimes(1);
    fireEvent.click(button);
    act(() => vi.advanceTimersByTime(1));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(document.querySelector(".server-panel")).toBeNull();
    expect(t.ops.focusCurrentSession).toHaveBeenCalledTimes(2);
    fireEvent.click(button);
    fireEvent.click(button);
    expect([document.querySelector(".server-panel"), t.ops.focusCurrentSession.mock.calls.length]).toEqual([null, 2]);
  });

  it.each([
    // server state, problem, pinned → indicator, retry line, trust badge
    ["connected", null, true, "server-ind connected", null, false],
    ["connected", null, false, "server-ind connected", null, true],
    ["connecting", null, true, "server-ind connecting trying", null, false],
    ["connecting", "kept", true, "server-ind offline trying", "Retrying automatically…", false],
    ["disconnected", "now", true, "server-ind offline", "Will retry automatically", false],
  ] as const)("server %s, problem %s, pinned %s", (state, problem, pinned, classes, retry, badge) => {
    const t = renderBar(1);
    act(() => {
      t.store.setApp({ server: "relay.example:4433", pinned });
      if (problem === "kept") t.store.setServer({ state: "disconnected", reason: { kind: "serverUnreachable" } });
      t.store.setServer(
        state === "disconnected"
          ? { state, reason: { kind: "serverUnreachable" } }
          : ({ state } as { state: "connected" | "connecting" }),
      );
    });
    const button = document.querySelector(".server-ind") as HTMLElement;
    expect(button.className).toBe(classes);
    expect(button.title.endsWith(" · relay.example:4433")).toBe(state === "connected");
    fireEvent.click(button);
    expect(document.querySelector(".sp-retry")?.textContent ?? null).toBe(retry);
    expect(screen.queryByText("Trust on first use") !== null).toBe(badge);
    expect(document.querySelector(".server-address")?.textContent).toBe("relay.example:4433");
  });

  it.each([
    ["available", true, "Settings · Update available: v1.2.0"],
    ["downloading", false, "Settings"],
    ["failed", false, "Settings"],
  ])("the settings button in update state %s: dot %s", (state, dot, tip) => {
    const t = renderBar(1);
    const release = { version: "1.2.0", prerelease: false, page: "" };
    act(() => t.store.setUpdate({ enabled: true, channel: "stable", autoCheck: true, canInstall: true, state, release, received: 0, total: 0 }));
    const button = screen.getByRole("button", { name: /^Settings/ });
    expect([button.title, button.querySelector(".title-dot") !== null]).toEqual([tip, dot]);
    act(() => t.store.setUpdate({ enabled: false, channel: "stable", autoCheck: true, canInstall: true, state: "available", release }));
    expect(button.title).toBe("Settings");
  });

  it("the settings menu switches the language at once, asks the shell to keep it, and switches to host", () => {
    const client = frameClient({ setLanguage: vi.fn(async () => Promise.reject(new Error("no shell"))) });
    const t = renderBar(1, {}, client);
    act(() => t.store.setApp({ version: "0.4.1", hostname: "desk", configPath: "/home/me/.config/quillet/config.toml" }));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(screen.getByText("v0.4.1 · Controller mode")).toBeTruthy();
    expect(document.querySelector(".config-path")?.textContent).toBe("/home/me/.config/quillet/config.toml");
    expect(document.querySelectorAll(".config-path wbr")).toHaveLength(5);
    expect(screen.queryByText("Ctrl+T")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Keyboard shortcuts/ }));
    expect(document.querySelectorAll(".am-shortcuts li")).toHaveLength(5);
    fireEvent.click(screen.getByRole("button", { name: "中文" }));
    expect(client.setLanguage).toHaveBeenCalledWith("zh");
    expect(screen.getByRole("button", { name: "中文" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.queryByText("v0.4.1 · Controller mode")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "EN" }));
    fireEvent.click(screen.getByRole("button", { name: /Switch to host/ }));
    expect(document.querySelector(".app-menu")).toBeNull();
    expect(t.ops.requestSwitchToHost).toHaveBeenCalledTimes(1);
  });
});

describe("pieces of the frame", () => {
  it("the copy button says Copied for 1500 ms after a write that worked, and nothing after one that failed", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async (_: string) => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<CopyButton text="/p/config.toml" />);
    const button = screen.getByRole("button");
    await act(async () => fireEvent.click(button));
    expect([writeText.mock.calls[0]?.[0], button.textContent]).toEqual(["/p/config.toml", "Copied"]);
    act(() => vi.advanceTimersByTime(COPIED_MS - 1));
    expect(button.textContent).toBe("Copied");
    act(() => vi.advanceTimersByTime(1));
    expect(button.textContent).toBe("Copy");
    writeText.mockRejectedValueOnce(new Error("denied"));
    await act(async () => fireEvent.click(button));
    expect(button.textContent).toBe("Copy");
  });

  it("the window buttons follow the maximised state after each resize", async () => {
    let maximized = false;
    let resized = () => {};
    const frame = {
      minimize: vi.fn(async () => {}),
      toggleMaximize: vi.fn(async () => {}),
      isMaximized: vi.fn(async () => maximized),
      onResized: (l: () => void) => ((resized = l), () => {}),
      close: vi.fn(async () => {}),
    };
    render(<WindowButtons frame={frame} />);
    await act(async () => {});
    expect(document.documentElement.classList.contains("maximized")).toBe(false);
    maximized = true;
    await act(async () => resized());
    expect(document.documentElement.classList.contains("maximized")).toBe(true);
    fireEvent.click(screen.getByTitle("Restore down"));
    fireEvent.click(screen.getByTitle("Close console"));
    expect([frame.toggleMaximize.mock.calls.length, frame.close.mock.calls.length]).toEqual([1, 1]);
    frame.isMaximized.mockRejectedValueOnce(new Error("gone"));
    await act(async () => resized());
    expect(screen.getByTitle("Restore down")).toBeTruthy();
    document.documentElement.classList.remove("maximized");
  });

  it("the confirmation's OK has the focus and Enter confirms; Escape and a press beside it cancel", () => {
    const t = framePage(2);
    render(<ConfirmDialog page={t.page} />);
    expect(document.querySelector(".modal-backdrop")).toBeNull();
    act(() => t.store.setConfirm({ kind: "close", sessions: 2 }));
    const ok = screen.getByRole("button", { name: "Disconnect and close" });
    expect(document.activeElement).toBe(ok);
    expect(screen.getByRole("alertdialog").textContent).toContain("Close the console?");
    fireEvent.keyDown(ok, { key: "Enter" });
    expect(t.ops.confirmAction).toHaveBeenCalledWith("close");
    act(() => t.store.setConfirm({ kind: "toHost", sessions: 1 }));
    fireEvent.pointerDown(screen.getByRole("alertdialog"));
    expect(t.store.get().confirm).not.toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(t.store.get().confirm).toBeNull();
    act(() => t.store.setConfirm({ kind: "toHost", sessions: 1 }));
    fireEvent.pointerDown(document.querySelector(".modal-backdrop")!);
    expect(t.store.get().confirm).toBeNull();
    expect(t.ops.confirmAction).toHaveBeenCalledTimes(1);
  });
});

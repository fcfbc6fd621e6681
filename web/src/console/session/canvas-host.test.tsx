import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { ViewHandle } from "../client";
import { InputCapture } from "../input/input-capture";
import type { ScrollStyle } from "../store";
import { ManualClock } from "../worker/testing";
import { CanvasHost, type PictureSession } from "./canvas-host";
import { Picture } from "./picture";

// A session as the canvas host sees it, around a real picture.
function fakeSession(state = "live") {
  const clock = new ManualClock();
  const listeners = new Set<() => void>();
  let version = 0;
  const prefs = { enhance: "off" as const, localCursor: true, scrollStyle: "auto" as ScrollStyle };
  const input = new InputCapture({ canvas: document.createElement("div"), connected: () => false, send() {} });
  const emit = () => {
    version++;
    for (const l of [...listeners]) l();
  };
  const picture = new Picture({
    view: () => ({ addCanvas() {}, setLayout() {} }) as unknown as ViewHandle,
    input: () => input,
    canSend: () => false,
    sendView() {},
    notify: emit,
    preferences: () => prefs,
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  const session = {
    id: "s1",
    code: "123456",
    state,
    hostName: "",
    settings: {},
    picture,
    prefs,
    input,
    attach: (el: HTMLElement) => picture.attach(el),
    detach: () => picture.detach(),
    setInteractive: (on: boolean) => picture.setInteractive(on),
    subscribe: (l: () => void) => (listeners.add(l), () => void listeners.delete(l)),
    getVersion: () => version,
    dispose() {},
    setVisible() {},
    setForeground() {},
    serverConnected() {},
    hostOnline() {},
    refreshLayout() {},
    refreshCursor() {},
  };
  return session as typeof session & PictureSession;
}

afterEach(cleanup);

describe("canvas host", () => {
  it("holds an interactive picture with the focus, and lets it go when it goes", () => {
    const s = fakeSession();
    const { container, unmount } = render(<CanvasHost session={s} interactive />);
    const host = container.firstElementChild as HTMLElement;
    expect(host.className).toBe("canvas-host");
    expect(s.picture.screen.parentElement).toBe(host);
    expect([s.picture.interactive, s.input.interactive]).toEqual([true, true]);
    expect(document.activeElement).toBe(s.picture.screen);
    unmount();
    expect([s.picture.screen.isConnected, s.picture.interactive, s.picture.hostEl]).toEqual([false, false, null]);
  });

  it.each([
    // interactive, mode, zoom, scroll style → classes
    [true, "native", 1, "auto", "canvas-host native auto-scroll"],
    [true, "native", 2, "auto", "canvas-host native"],
    [true, "native", 1, "bar", "canvas-host native"],
    [false, "native", 1, "auto", "canvas-host"],
    [true, "fit", 1, "edge", "canvas-host"],
  ] as const)("interactive %s, %s at zoom %s, %s scrolling: %s", (interactive, mode, zoom, style, classes) => {
    const s = fakeSession();
    s.prefs.scrollStyle = style;
    const { container } = render(<CanvasHost session={s} interactive={interactive} />);
    act(() => s.picture.setScaleMode(mode, zoom));
    expect((container.firstElementChild as HTMLElement).className).toBe(classes);
  });

  it("moves the screen to the host that attaches it last; the one left behind takes nothing with it", () => {
    const s = fakeSession();
    const first = render(<CanvasHost session={s} interactive={false} />);
    const second = render(<CanvasHost session={s} interactive />);
    expect(s.picture.screen.parentElement).toBe(second.container.firstElementChild);
    first.unmount();
    expect([s.picture.screen.parentElement, s.picture.interactive]).toEqual([second.container.firstElementChild, true]);
  });
});

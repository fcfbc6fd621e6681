// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ToPainters } from "../worker/messages";
import type { Picture } from "./decoder";
import { LocalPaint, RemotePaint } from "./paint-link";
import { SharedPaint, convertsToPixels, servePainters, type PaintersPort } from "./shared-paint";

// A decoded picture whose RGBX size is what the engine would say.
const frames = (rgbxSize: number | "throws") =>
  class {
    allocationSize(options: { format: "RGBX" }) {
      if (rgbxSize === "throws") throw new TypeError(`unsupported format ${options.format}`);
      return rgbxSize;
    }
    close() {}
  };

// A port pair whose messages wait until the test delivers them, as far as
// the test needs of one.
const pending: (() => void)[] = [];
const deliver = () => {
  while (pending.length > 0) pending.shift()!();
};
class Port {
  other: Port | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  closed = false;
  postMessage(message: unknown) {
    if (this.closed) return;
    const to = this.other;
    pending.push(() => to?.onmessage?.({ data: message } as MessageEvent));
  }
  close() {
    this.closed = true;
  }
}
class Channel {
  port1 = new Port();
  port2 = new Port();
  constructor() {
    this.port1.other = this.port2;
    this.port2.other = this.port1;
  }
}

function canvas() {
  const drawn: number[] = [];
  const ctx = {
    drawImage: (p: Picture) => void drawn.push(p.timestamp),
    imageSmoothingEnabled: false,
    imageSmoothingQuality: "low",
  };
  return { drawn, canvas: { width: 0, height: 0, getContext: () => ctx } as unknown as OffscreenCanvas };
}
const picture = (timestamp: number): Picture & { closed: number } => {
  const p = { timestamp, displayWidth: 64, displayHeight: 48, closed: 0, close: () => void p.closed++ };
  return p;
};

beforeEach(() => {
  pending.length = 0;
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.stubGlobal("MessageChannel", Channel);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("convertsToPixels", () => {
  it.each([
    ["converts to RGBX", frames(64), true],
    ["gives its own planes whatever the format", frames(24), false],
    ["refuses the format", frames("throws"), false],
    ["has no decoded pictures", undefined, true],
  ])("an engine that %s: %s", (_, engine, expected) => {
    expect(convertsToPixels(engine as never)).toBe(expected);
  });
});

describe("SharedPaint", () => {
  it("draws every canvas on one painter worker, each over a port of its own", () => {
    const lanes: ToPainters[] = [];
    const start = vi.fn((): PaintersPort => ({
      postMessage: (m) => {
        lanes.push(m);
        servePainters(m);
      },
    }));
    const shared = new SharedPaint(start);
    const [a, b] = [canvas(), canvas()];
    const [linkA, linkB] = [shared.paintOn(a.canvas), shared.paintOn(b.canvas)];
    expect(start).toHaveBeenCalledTimes(1);
    expect(lanes).toHaveLength(2);
    expect(linkA).toBeInstanceOf(RemotePaint);

    // Each picture reaches its own canvas and is answered, so the next one goes.
    linkA.show(picture(1));
    linkB.show(picture(2));
    deliver();
    linkA.show(picture(3));
    deliver();
    expect([a.drawn, b.drawn]).toEqual([[1, 3], [2]]);

    // A disposed canvas closes its port only; the others keep drawing.
    linkA.dispose();
    deliver();
    expect(lanes.map((l) => (l.port as unknown as Port).closed)).toEqual([true, false]);
    linkB.show(picture(4));
    deliver();
    expect(b.drawn).toEqual([2, 4]);
  });

  it("draws in the console worker when the painter can't be started", () => {
    const shared = new SharedPaint(() => {
      throw new Error("no workers");
    });
    const a = canvas();
    const link = shared.paintOn(a.canvas);
    expect(link).toBeInstanceOf(LocalPaint);
    link.show(picture(1));
    expect(a.drawn).toEqual([1]);
  });
});

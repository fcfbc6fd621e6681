// @vitest-environment node
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { FromPainter, ToPainter } from "../worker/messages";
import { PaintWorker } from "../worker/paint-main";
import type { Picture } from "./decoder";
import { RemotePaint, type PainterPort } from "./paint-link";

interface TestPicture extends Picture {
  closed: number;
}
const picture = (timestamp: number, w = 960, h = 540): TestPicture => {
  const p = {
    timestamp,
    displayWidth: w,
    displayHeight: h,
    closed: 0,
    close: () => void p.closed++,
  };
  return p;
};

// A painter worker's port that keeps what it was given and answers when told.
class Port implements PainterPort {
  posted: ToPainter[] = [];
  transferred: unknown[][] = [];
  refuse = false;
  onmessage: ((ev: MessageEvent<FromPainter>) => void) | null = null;
  postMessage(message: ToPainter, transfer: Transferable[] = []) {
    if (this.refuse) throw new Error("DataCloneError");
    this.posted.push(message);
    this.transferred.push(transfer);
  }
  drawn() {
    this.onmessage?.({ data: { t: "drawn" } } as MessageEvent<FromPainter>);
  }
  pictures() {
    return this.posted.flatMap((m) => (m.t === "picture" ? [(m.picture as unknown as Picture).timestamp] : []));
  }
}

beforeEach(() => {
  vi.restoreAllMocks();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("RemotePaint", () => {
  it("has one picture on its way and only the newest waiting; older ones are closed unseen", () => {
    const port = new Port();
    const link = new RemotePaint(port);
    const ps = [1, 2, 3, 4].map((t) => picture(t));
    link.show(ps[0]!);
    expect(port.transferred[0]).toEqual([ps[0]]); // handed over, not copied
    link.show(ps[1]!);
    link.show(ps[2]!);
    expect(port.pictures()).toEqual([1]);
    expect(ps.map((p) => p.closed)).toEqual([0, 1, 0, 0]);
    port.drawn();
    expect(port.pictures()).toEqual([1, 3]);
    port.drawn();
    link.show(ps[3]!);
    expect(port.pictures()).toEqual([1, 3, 4]); // an idle painter gets a picture at once
    link.setLayout({ w: 100, h: 50 }, "low");
    expect(port.posted.at(-1)).toEqual({ t: "layout", area: { w: 100, h: 50 }, enhance: "low" });
  });

  it("dispose closes the waiting picture, ends the painter and closes what comes later", () => {
    const port = new Port();
    const link = new RemotePaint(port);
    const [a, b, c] = [picture(1), picture(2), picture(3)];
    link.show(a);
    link.show(b);
    link.dispose();
    expect(port.posted.at(-1)).toEqual({ t: "dispose" });
    port.drawn();
    link.show(c);
    expect(port.pictures()).toEqual([1]);
    expect([a.closed, b.closed, c.closed]).toEqual([0, 1, 1]);
  });

  it("a picture the painter can't take is closed and the next one is tried", () => {
    const port = new Port();
    const link = new RemotePaint(port);
    const [a, b] = [picture(1), picture(2)];
    port.refuse = true;
    link.show(a);
    port.refuse = false;
    link.show(b);
    expect([a.closed, b.closed]).toEqual([1, 0]);
    expect(port.pictures()).toEqual([2]);
  });
});

describe("PaintWorker", () => {
  function painter() {
    const posted: FromPainter[] = [];
    let closed = false;
    const drawn: unknown[][] = [];
    const ctx = {
      drawImage: (...args: unknown[]) => {
        if ((args[0] as Picture).timestamp < 0) throw new Error("closed picture");
        drawn.push(args);
      },
      imageSmoothingEnabled: false,
      imageSmoothingQuality: "low",
    };
    const canvas = { width: 0, height: 0, getContext: () => ctx } as unknown as OffscreenCanvas;
    const worker = new PaintWorker({ post: (m) => posted.push(m), close: () => void (closed = true) });
    return { worker, posted, drawn, canvas, closed: () => closed };
  }
  const show = (p: Picture) => ({ t: "picture", picture: p as unknown as VideoFrame }) as const;

  it("answers every picture, drawn, refused by the canvas or come before the canvas", () => {
    const t = painter();
    const early = picture(1);
    t.worker.handle(show(early));
    expect(early.closed).toBe(1);
    t.worker.handle({ t: "canvas", canvas: t.canvas });
    t.worker.handle(show(picture(-1)));
    t.worker.handle(show(picture(2, 1280, 720)));
    expect(t.posted).toEqual([{ t: "drawn" }, { t: "drawn" }, { t: "drawn" }]);
    expect(t.canvas.width).toBe(1280);
    expect(t.drawn.map((a) => (a[0] as Picture).timestamp)).toEqual([2]);
  });

  it("draws the last picture again for a new layout and releases it when disposed", () => {
    const t = painter();
    t.worker.handle({ t: "canvas", canvas: t.canvas });
    const last = picture(1);
    t.worker.handle(show(last));
    t.worker.handle({ t: "layout", area: { w: 1920, h: 1080 }, enhance: "medium" });
    expect([t.canvas.width, t.canvas.height]).toEqual([1920, 1080]);
    expect(t.drawn[1]!.slice(1)).toEqual([0, 0, 1920, 1080]);
    t.worker.handle({ t: "dispose" });
    expect(last.closed).toBe(1);
    expect(t.closed()).toBe(true);
  });
});

describe("Painter's pixel path", () => {
  // A picture that converts itself when the test says so, or fails to.
  // `planes`: a browser that ignores the format, in its size or its copy's layout.
  const copyable = (timestamp: number, planes: "size" | "layout" | null = null, w = 4, h = 2) => {
    const base = picture(timestamp, w, h);
    const copies: { resolve: () => void; reject: (e: Error) => void; into: Uint8ClampedArray }[] = [];
    const p = Object.assign(base, {
      visibleRect: { width: w, height: h },
      allocationSize: () => (planes === "size" ? (w * h * 3) / 2 : w * h * 4),
      copyTo: (into: Uint8ClampedArray) =>
        new Promise<{ offset: number; stride: number }[]>((resolve, reject) => {
          into.fill(timestamp);
          const layout = planes === "layout" ? [{ offset: 0, stride: w }, { offset: w * h, stride: w / 2 }] : [{ offset: 0, stride: w * 4 }];
          copies.push({ resolve: () => resolve(layout), reject, into });
        }),
    });
    return { p, copies };
  };
  const setup = () => {
    const put: { first: number; w: number; h: number }[] = [];
    const drawn: number[] = [];
    const ctx = {
      drawImage: (image: unknown) => void drawn.push((image as Picture).timestamp),
      putImageData: (d: { data: Uint8ClampedArray; width: number; height: number }) =>
        void put.push({ first: d.data[0]!, w: d.width, h: d.height }),
      imageSmoothingEnabled: false,
      imageSmoothingQuality: "low" as ImageSmoothingQuality,
    };
    const canvas = { width: 0, height: 0, getContext: () => ctx } as unknown as OffscreenCanvas;
    const posted: FromPainter[] = [];
    const worker = new PaintWorker({ post: (m) => posted.push(m), close: () => {} });
    worker.handle({ t: "canvas", canvas });
    return { worker, put, drawn, posted };
  };
  const show = (p: Picture) => ({ t: "picture", picture: p as unknown as VideoFrame }) as const;
  beforeEach(() => {
    vi.stubGlobal(
      "ImageData",
      class {
        constructor(
          readonly data: Uint8ClampedArray,
          readonly width: number,
          readonly height: number,
        ) {}
      },
    );
  });

  it("puts a picture of the canvas's size as pixels, and answers once they are on it", async () => {
    const t = setup();
    const { p, copies } = copyable(7);
    t.worker.handle(show(p));
    expect(t.posted).toEqual([]); // still converting
    expect(copies[0]!.into.length).toBe(4 * 2 * 4);
    copies[0]!.resolve();
    await vi.waitFor(() => expect(t.posted).toEqual([{ t: "drawn" }]));
    expect(t.put).toEqual([{ first: 7, w: 4, h: 2 }]);
    expect(t.drawn).toEqual([]);
  });

  it("drops a conversion that a newer draw overtook, and a failed one draws the picture from then on", async () => {
    const t = setup();
    const first = copyable(1);
    t.worker.handle(show(first.p));
    // A new layout draws the same picture again while its first conversion runs.
    t.worker.handle({ t: "layout", area: null, enhance: "off" });
    first.copies[0]!.resolve();
    first.copies[1]!.resolve();
    await vi.waitFor(() => expect(t.posted).toHaveLength(1));
    expect(t.put).toHaveLength(1);

    const second = copyable(2);
    t.worker.handle(show(second.p));
    second.copies[0]!.reject(new Error("no such format"));
    await vi.waitFor(() => expect(t.posted).toHaveLength(2));
    expect(t.drawn).toEqual([2]);
    const third = copyable(3);
    t.worker.handle(show(third.p));
    expect(third.copies).toEqual([]);
    expect(t.drawn).toEqual([2, 3]);
    expect(t.posted).toHaveLength(3);
  });

  it.each(["size", "layout"] as const)("a browser that copies planes, told by its %s, has its pictures drawn", async (tell) => {
    const t = setup();
    const first = copyable(1, tell);
    t.worker.handle(show(first.p));
    first.copies[0]?.resolve();
    await vi.waitFor(() => expect(t.posted).toHaveLength(1));
    expect(t.put).toEqual([]);
    expect(t.drawn).toEqual([1]);
  });
});

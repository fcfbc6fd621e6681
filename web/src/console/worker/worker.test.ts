// @vitest-environment node
import { beforeEach, describe, expect, it } from "vitest";
import type { VideoHeader } from "../../lib/media";
import type { MediaFactory, VideoStream } from "../video/video-stream";
import { ViewSync } from "../video/av-sync";
import type { FromWorker } from "./messages";
import { FakeSocket, ManualClock, mediaFrame, packet } from "./testing";
import { ConsoleWorker } from "./worker-main";

// Streams that record what reaches them.
class RecordingStream implements VideoStream {
  decodeAvg = 0;
  pushed: [VideoHeader, number[]][] = [];
  resets = 0;
  disposed = false;
  flushed = 0;
  push(h: VideoHeader, payload: Uint8Array) {
    this.pushed.push([h, [...payload]]);
  }
  reset() {
    this.resets++;
  }
  dispose() {
    this.disposed = true;
  }
  flush() {
    this.flushed++;
  }
  setLayout() {}
}

const canvas = {} as OffscreenCanvas;

function setup() {
  const clock = new ManualClock();
  const posted: FromWorker[] = [];
  const streams: RecordingStream[] = [];
  const sockets: FakeSocket[] = [];
  const media: MediaFactory = {
    videoStream: () => {
      const s = new RecordingStream();
      streams.push(s);
      return s;
    },
    avSync: () => new ViewSync(),
  };
  const worker = new ConsoleWorker({
    clock,
    timeOrigin: 1_000_000,
    post: (m) => posted.push(m),
    openSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s;
    },
    media,
  });
  worker.handle({ t: "open", url: "ws://127.0.0.1:1/t" });
  const socket = sockets[0]!;
  socket.open();
  return { clock, posted, streams, worker, socket, sockets };
}

function acks(socket: FakeSocket) {
  return socket.binaries().map((b) => {
    const v = new DataView(b.buffer);
    return { len: b.length, kind: b[0], sid: v.getUint32(1, true), seq: v.getUint32(5, true), stream: b[9] };
  });
}

let t: ReturnType<typeof setup>;
beforeEach(() => {
  t = setup();
});

describe("acknowledgements", () => {
  it("acknowledges a video packet of an unknown codec without decoding it", () => {
    t.worker.handle({ t: "view", id: 1, canvas });
    t.worker.handle({ t: "bind", ch: 5, id: 1 });
    t.worker.handle({ t: "sid", ch: 5, sid: 77 });
    t.socket.receive(mediaFrame(5, packet({ codec: 3, seq: 9 })));
    expect(acks(t.socket)).toEqual([{ len: 10, kind: 1, sid: 77, seq: 9, stream: 0 }]);
    expect(t.streams[0]!.pushed).toEqual([]);
  });

  it("keeps the newest sequence until the session id, then sends it once", () => {
    t.worker.handle({ t: "view", id: 1, canvas });
    t.worker.handle({ t: "canvas", id: 1, stream: 1, canvas });
    t.worker.handle({ t: "bind", ch: 5, id: 1 });
    for (const seq of [1, 2, 3]) {
      t.socket.receive(mediaFrame(5, packet({ stream: 1, seq })));
      t.clock.advance(10);
    }
    expect(t.socket.sent).toEqual([]);
    t.worker.handle({ t: "sid", ch: 5, sid: 4 });
    expect(acks(t.socket)).toEqual([{ len: 10, kind: 1, sid: 4, seq: 3, stream: 1 }]);
    expect(t.streams[1]!.pushed.map(([h]) => h.seq)).toEqual([1, 2, 3]);
  });

  it("sends the first at once, then at most one per 8 ms with the newest", () => {
    t.worker.handle({ t: "view", id: 1, canvas });
    t.worker.handle({ t: "bind", ch: 5, id: 1 });
    t.worker.handle({ t: "sid", ch: 5, sid: 1 });
    t.socket.receive(mediaFrame(5, packet({ seq: 10 })));
    t.clock.advance(2);
    t.socket.receive(mediaFrame(5, packet({ seq: 11 })));
    t.socket.receive(mediaFrame(5, packet({ seq: 12 })));
    expect(acks(t.socket).map((a) => a.seq)).toEqual([10]);
    t.clock.advance(5);
    expect(acks(t.socket).map((a) => a.seq)).toEqual([10]);
    t.clock.advance(1);
    expect(acks(t.socket).map((a) => a.seq)).toEqual([10, 12]);
    t.clock.advance(100);
    t.socket.receive(mediaFrame(5, packet({ seq: 13 })));
    expect(acks(t.socket).map((a) => a.seq)).toEqual([10, 12, 13]);
  });
});

describe("keyframe requests", () => {
  it("asks stream 0 and the streams seen, at most once per 500 ms", () => {
    t.worker.handle({ t: "view", id: 1, canvas });
    t.worker.handle({ t: "canvas", id: 1, stream: 1, canvas });
    t.worker.handle({ t: "canvas", id: 1, stream: 2, canvas });
    t.worker.handle({ t: "bind", ch: 5, id: 1 });
    t.worker.handle({ t: "sid", ch: 5, sid: 8 });
    t.socket.receive(mediaFrame(5, packet({ stream: 1, seq: 1 })));
    t.clock.advance(600);
    t.worker.handle({ t: "keyframe", id: 1 });
    t.clock.advance(100);
    t.worker.handle({ t: "keyframe", id: 1 });
    expect(t.socket.texts().map((s) => JSON.parse(s))).toEqual([
      { cmd: "keyframe", sid: 8 },
      { cmd: "keyframe", sid: 8, stream: 1 },
    ]);
    t.clock.advance(400);
    t.worker.handle({ t: "keyframe", id: 1 });
    expect(t.socket.texts()).toHaveLength(4);
  });

  it("sends none before the session id", () => {
    t.worker.handle({ t: "view", id: 1, canvas });
    t.worker.handle({ t: "bind", ch: 5, id: 1 });
    t.worker.handle({ t: "keyframe", id: 1 });
    expect(t.socket.texts()).toEqual([]);
  });
});

describe("send paths", () => {
  it("queued binary frames wait above 512 KiB while texts go at once", () => {
    t.socket.bufferedAmount = 600 * 1024;
    t.worker.handle({ t: "binary", data: new Uint8Array([3, 1]).buffer });
    t.worker.handle({ t: "binary", data: new Uint8Array([3, 2]).buffer });
    t.worker.handle({ t: "send", text: "{}" });
    expect(t.socket.sent).toEqual(["{}"]);
    t.clock.advance(20);
    expect(t.socket.sent).toHaveLength(1);
    t.socket.bufferedAmount = 0;
    t.clock.advance(20);
    expect(t.socket.binaries().map((b) => b[1])).toEqual([1, 2]);
    expect(t.socket.closedWith).toBeNull();
  });

  it("the immediate path ends the connection above 2 MiB and sends nothing", () => {
    t.socket.bufferedAmount = 2 * 1024 * 1024 + 1;
    t.worker.handle({ t: "send", text: "{}" });
    expect(t.socket.sent).toEqual([]);
    expect(t.socket.closedWith).toEqual([1013, "outgoing queue overflow"]);
  });

  it("drops what is queued while the socket is not open", () => {
    t.socket.readyState = 3;
    t.worker.handle({ t: "binary", data: new ArrayBuffer(2) });
    t.socket.readyState = 1;
    t.worker.handle({ t: "send", text: "x" });
    expect(t.socket.sent).toEqual(["x"]);
  });

  it("close ends the socket with 1013 and the reason", () => {
    t.worker.handle({ t: "close", reason: "command timeout" });
    expect(t.socket.closedWith).toEqual([1013, "command timeout"]);
  });

  it("a browser's socket, which refuses 1013 and over-long reasons, still ends", () => {
    const refuse = (code?: number, reason?: string) => {
      if (code !== 1000 && (code === undefined || code < 3000)) throw new DOMException("code", "InvalidAccessError");
      if (new TextEncoder().encode(reason ?? "").length > 123) throw new DOMException("reason", "SyntaxError");
    };
    const close = t.socket.close.bind(t.socket);
    t.socket.close = (code, reason) => (refuse(code, reason), close(code, reason));
    t.worker.handle({ t: "close", reason: "command timeout" });
    expect(t.socket.closedWith).toEqual([1000, "command timeout"]);
    t.worker.handle({ t: "close", reason: "x".repeat(200) });
    expect(t.socket.closedWith).toEqual([1000, undefined]);
    t.socket.bufferedAmount = 2 * 1024 * 1024 + 1;
    t.worker.handle({ t: "send", text: "{}" });
    expect(t.socket.closedWith).toEqual([1000, "outgoing queue overflow"]);
  });
});

describe("bindings", () => {
  it("a close resets and unbinds every view before one closed", () => {
    for (const id of [1, 2]) {
      t.worker.handle({ t: "view", id, canvas });
      t.worker.handle({ t: "bind", ch: id + 10, id });
    }
    const resetsBefore = t.streams.map((s) => s.resets);
    t.socket.drop();
    expect(t.streams.map((s, i) => s.resets - resetsBefore[i]!)).toEqual([1, 1]);
    expect(t.worker.views.channels.size).toBe(0);
    expect(t.posted.filter((m) => m.t === "closed")).toHaveLength(1);
    expect(t.posted[t.posted.length - 1]).toEqual({ t: "closed" });
    // A stale socket's close posts nothing.
    t.worker.handle({ t: "open", url: "ws://127.0.0.1:1/t" });
    t.socket.drop();
    expect(t.posted.filter((m) => m.t === "closed")).toHaveLength(1);
  });

  it("a second bind replaces the first, and the old channel's unbind is ignored", () => {
    t.worker.handle({ t: "view", id: 1, canvas });
    t.worker.handle({ t: "bind", ch: 5, id: 1 });
    t.worker.handle({ t: "bind", ch: 6, id: 1 });
    expect([...t.worker.views.channels.keys()]).toEqual([6]);
    t.worker.handle({ t: "unbind", ch: 5 });
    expect(t.worker.views.views.get(1)!.chan?.ch).toBe(6);
    t.socket.receive(mediaFrame(5, packet({ seq: 1 })));
    t.socket.receive(mediaFrame(6, packet({ seq: 2 })));
    expect(t.streams[0]!.pushed.map(([h]) => h.seq)).toEqual([2]);
  });

  it("an audio or mic port for a view that is gone is closed", () => {
    t.worker.handle({ t: "view", id: 1, canvas });
    t.worker.handle({ t: "drop", id: 1 });
    const closed: string[] = [];
    const port = (name: string) => ({ close: () => closed.push(name) }) as unknown as MessagePort;
    t.worker.handle({ t: "audio", id: 1, port: port("audio") });
    t.worker.handle({ t: "mic", id: 1, port: port("mic") });
    expect(closed).toEqual(["audio", "mic"]);
    expect(t.streams[0]!.disposed).toBe(true);
  });

  it("posts stats each second for bound views only", () => {
    t.worker.handle({ t: "view", id: 1, canvas });
    t.worker.handle({ t: "view", id: 2, canvas });
    t.worker.handle({ t: "bind", ch: 5, id: 2 });
    t.streams[1]!.decodeAvg = 4.5;
    t.clock.advance(2000);
    expect(t.posted.filter((m) => m.t === "stats")).toEqual([
      { t: "stats", id: 2, decodeMs: 4.5, sync: { skewMs: null, videoDelayMs: 0, extraMs: 0 } },
      { t: "stats", id: 2, decodeMs: 4.5, sync: { skewMs: null, videoDelayMs: 0, extraMs: 0 } },
    ]);
  });
});

describe("frames", () => {
  beforeEach(() => {
    t.worker.handle({ t: "view", id: 1, canvas });
    t.worker.handle({ t: "bind", ch: 5, id: 1 });
    t.worker.handle({ t: "sid", ch: 5, sid: 1 });
  });

  it("file-data frames: 11 bytes are ignored, 12 give empty data", () => {
    const frame = (len: number) => {
      const f = new Uint8Array(len);
      const v = new DataView(f.buffer);
      v.setUint32(0, 0xffffffff, true);
      if (len >= 12) {
        v.setUint32(4, 7, true);
        v.setUint32(8, 0xffffffff, true);
      }
      return f.buffer;
    };
    t.socket.receive(frame(11));
    t.socket.receive(frame(12));
    const files = t.posted.filter((m) => m.t === "fileData");
    expect(files).toHaveLength(1);
    expect(files[0]).toMatchObject({ req: 7, err: 0xffffffff });
    expect((files[0] as { data: Uint8Array }).data.byteLength).toBe(0);
  });

  it.each([
    ["a 4-byte frame", () => mediaFrame(5, new Uint8Array(0))],
    ["a header length of 23", () => mediaFrame(5, packet({ headerLen: 23, seq: 1 }))],
    ["a header longer than the packet", () => mediaFrame(5, packet({ headerLen: 60, seq: 1 }))],
    ["an unknown channel", () => mediaFrame(9, packet({ seq: 1 }))],
    ["an unknown kind", () => mediaFrame(5, packet({ kind: 4, seq: 1 }))],
  ])("ignores %s", (_what, frame) => {
    t.socket.receive(frame());
    expect(t.socket.sent).toEqual([]);
    expect(t.streams[0]!.pushed).toEqual([]);
    expect(t.posted.filter((m) => m.t === "cursor")).toEqual([]);
  });

  it("reads a video header past its extension and hands on the payload", () => {
    t.socket.receive(
      mediaFrame(5, packet({ flags: 1, seq: 42, w: 1920, h: 1080, captureUs: 123456789, ext: [1, 4, 9, 0, 0, 0], payload: [7, 8] })),
    );
    expect(t.streams[0]!.pushed).toEqual([
      [{ key: true, codec: "h264", seq: 42, width: 1920, height: 1080, stream: 0, captureUs: 123456789 }, [7, 8]],
    ]);
  });

  it("passes cursor packets whole to the page", () => {
    const pkt = packet({ kind: 2, flags: 3, codec: 4, w: 2, h: 2, payload: new Array(16).fill(255) });
    t.socket.receive(mediaFrame(5, pkt));
    const cursor = t.posted.find((m) => m.t === "cursor") as { id: number; pkt: Uint8Array };
    expect(cursor.id).toBe(1);
    expect([...cursor.pkt]).toEqual([...pkt]);
  });
});

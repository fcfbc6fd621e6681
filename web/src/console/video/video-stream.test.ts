// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Codec, VideoHeader } from "../../lib/media";
import { ManualClock } from "../worker/testing";
import { ViewSync } from "./av-sync";
import type { Decoder, DecoderConfig, DecoderEnv, Picture } from "./decoder";
import { LocalPaint } from "./paint-link";
import { Painter } from "./painter";
import { avcMode, DecodingStream } from "./video-stream-impl";

const sps = [0x67, 0x64, 0x00, 0x1f, 0xac];
const pps = [0x68, 0xee, 0x3c];
const keyData = new Uint8Array([0, 0, 0, 1, ...sps, 0, 0, 0, 1, ...pps, 0, 0, 0, 1, 0x65, 0x88]);
const deltaData = new Uint8Array([0, 0, 0, 1, 0x41, 0x9a]);

// Every picture the test's decoders made, to check each is closed once.
let pictures: { p: Picture; closed: number }[];

class ScriptedDecoder implements Decoder {
  state = "unconfigured";
  decodeQueueSize = 0;
  configs: DecoderConfig[] = [];
  chunks: { type: string; timestamp: number; data: number[] }[] = [];
  throwOnDecode = false;
  throwOnConfigure = false;
  constructor(
    readonly output: (p: Picture) => void,
    readonly error: (e: unknown) => void,
  ) {}
  configure(c: DecoderConfig) {
    if (this.throwOnConfigure) throw new Error("unsupported");
    this.configs.push(c);
    this.state = "configured";
  }
  decode(c: { type: "key" | "delta"; timestamp: number; data: Uint8Array }) {
    if (this.throwOnDecode) throw new Error("decode");
    this.chunks.push({ type: c.type, timestamp: c.timestamp, data: [...c.data] });
  }
  close() {
    this.state = "closed";
  }
  /** The decoder puts out a picture. */
  emit(timestamp: number, w = 1280, h = 720) {
    const entry = { p: null as unknown as Picture, closed: 0 };
    entry.p = { timestamp, displayWidth: w, displayHeight: h, close: () => entry.closed++ };
    pictures.push(entry);
    this.output(entry.p);
  }
}

function setup() {
  const clock = new ManualClock();
  const decoders: ScriptedDecoder[] = [];
  const env: DecoderEnv = {
    makeDecoder: (output, error) => {
      const d = new ScriptedDecoder(output, error);
      decoders.push(d);
      return d;
    },
    now: clock.now,
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  };
  const events: string[] = [];
  const drawn: unknown[][] = [];
  const canvas = { width: 0, height: 0 } as OffscreenCanvas;
  const ctx = {
    drawImage: (...args: unknown[]) => drawn.push(args),
    imageSmoothingEnabled: false,
    imageSmoothingQuality: "low",
  } as unknown as OffscreenCanvasRenderingContext2D;
  const sync = new ViewSync();
  const stream = new DecodingStream(
    {
      canvas,
      sync,
      requestKeyframe: () => events.push("keyframe"),
      unsupported: (codec: Codec) => events.push(`unsupported ${codec}`),
      recovered: () => events.push("recovered"),
      resized: (w, h) => events.push(`size ${w}x${h}`),
    },
    new LocalPaint(new Painter(canvas, ctx)),
    env,
  );
  return { clock, decoders, events, drawn, canvas, sync, stream };
}

const header = (seq: number, key: boolean, o: Partial<VideoHeader> = {}): VideoHeader => ({
  key,
  codec: "h264",
  seq,
  width: 1280,
  height: 720,
  stream: 0,
  captureUs: 0,
  ...o,
});

let t: ReturnType<typeof setup>;
beforeEach(() => {
  pictures = [];
  avcMode.on = false;
  vi.spyOn(console, "warn").mockImplementation(() => {});
  t = setup();
});
afterEach(() => vi.restoreAllMocks());

describe("waiting and configuring", () => {
  it("drops a delta packet while waiting for a key, asking one keyframe", () => {
    t.stream.push(header(1, false), deltaData);
    expect(t.decoders).toHaveLength(0);
    expect(t.events).toEqual(["keyframe"]);
  });

  it("reuses the decoder for the same configuration and configures again for a new size", () => {
    t.stream.push(header(1, true), keyData);
    t.stream.push(header(2, false), deltaData);
    t.stream.push(header(3, true), keyData);
    expect(t.decoders).toHaveLength(1);
    expect(t.decoders[0]!.configs).toEqual([
      { codec: "avc1.64001f", codedWidth: 1280, codedHeight: 720, optimizeForLatency: true, hardwareAcceleration: "no-preference" },
    ]);
    expect(t.decoders[0]!.chunks.map((c) => [c.type, c.timestamp])).toEqual([["key", 1000], ["delta", 2000], ["key", 3000]]);
    t.stream.push(header(4, true, { width: 1920, height: 1080 }), keyData);
    expect(t.decoders).toHaveLength(2);
    expect(t.decoders[0]!.state).toBe("closed");
    expect(t.decoders[1]!.configs[0]!.codedWidth).toBe(1920);
  });

  it("draws each picture, closes the one before and reports size and recovery", () => {
    t.stream.push(header(1, true), keyData);
    t.clock.advance(5);
    t.decoders[0]!.emit(1000);
    t.stream.push(header(2, false), deltaData);
    t.clock.advance(15);
    t.decoders[0]!.emit(2000);
    expect(t.events).toEqual(["recovered", "size 1280x720"]);
    expect(t.canvas.width).toBe(1280);
    expect(t.drawn).toHaveLength(2);
    expect(pictures.map((p) => p.closed)).toEqual([1, 0]);
    expect(t.stream.decodeAvg).toBeCloseTo(0.9 * 5 + 0.1 * 15);
    t.stream.setLayout({ w: 2560, h: 1440 }, "low");
    expect(t.canvas.width).toBe(2560);
    expect(t.drawn[2]!.slice(1)).toEqual([0, 0, 2560, 1440]);
  });
});

describe("resets", () => {
  it("121 packets held by the sync reset the stream and ask one keyframe", () => {
    t.sync.enabled = true;
    t.sync.onAudioClock(0, 400, 0); // sound 400 ms behind: pictures wait
    t.stream.push(header(0, true), keyData);
    // The key and 120 deltas: 121 waiting.
    for (let i = 1; i <= 120; i++) t.stream.push(header(i, false), deltaData);
    expect(t.events).toEqual(["keyframe"]);
    t.clock.advance(1000);
    expect(t.decoders).toHaveLength(0);
  });

  it.each([
    ["a decode queue above 8", (d: ScriptedDecoder) => (d.decodeQueueSize = 9)],
    ["a throw from decode", (d: ScriptedDecoder) => (d.throwOnDecode = true)],
  ])("%s resets and asks a keyframe", (_what, spoil) => {
    t.stream.push(header(1, true), keyData);
    t.decoders[0]!.emit(1000);
    spoil(t.decoders[0]!);
    t.stream.push(header(2, false), deltaData);
    expect(t.decoders[0]!.state).toBe("closed");
    expect(t.events).toEqual(["recovered", "size 1280x720", "keyframe"]);
    t.stream.push(header(3, false), deltaData);
    expect(t.events).toEqual(["recovered", "size 1280x720", "keyframe", "keyframe"]);
  });

  it("a decoder error after pictures resets and asks a keyframe", () => {
    t.stream.push(header(1, true), keyData);
    t.decoders[0]!.emit(1000);
    t.decoders[0]!.error(new Error("bad"));
    expect(t.decoders[0]!.state).toBe("closed");
    expect(t.events).toEqual(["recovered", "size 1280x720", "keyframe"]);
  });

  it("keeps the last picture through a reset, closes a replaced decoder's pictures and releases at dispose", () => {
    t.stream.push(header(1, true), keyData);
    const old = t.decoders[0]!;
    old.emit(1000);
    t.stream.reset();
    expect(pictures[0]!.closed).toBe(0);
    old.emit(2000);
    expect(pictures[1]!.closed).toBe(1);
    t.stream.dispose();
    expect(pictures.map((p) => p.closed)).toEqual([1, 1]);
  });
});

describe("unsupported codecs", () => {
  it("after 10 silent packets over 2 s: AVC mode once, then undecodable", () => {
    t.stream.push(header(0, true), keyData);
    for (let i = 1; i < 10; i++) t.stream.push(header(i, false), deltaData);
    t.clock.advance(2001);
    t.stream.push(header(10, false), deltaData);
    expect(avcMode.on).toBe(true);
    expect(t.events).toEqual(["keyframe"]);
    expect(console.warn).toHaveBeenCalledWith("Annex-B H.264 isn't supported here, decoding as AVC");

    t.clock.advance(600);
    t.stream.push(header(11, true), keyData);
    const avcDecoder = t.decoders[1]!;
    expect(avcDecoder.configs[0]!.description).toEqual(new Uint8Array([1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 5, ...sps, 1, 0, 3, ...pps]));
    expect(avcDecoder.chunks[0]!.data).toEqual([0, 0, 0, 2, 0x65, 0x88]);
    for (let i = 12; i < 21; i++) t.stream.push(header(i, false), deltaData);
    t.clock.advance(2001);
    t.stream.push(header(21, false), deltaData);
    expect(t.events).toEqual(["keyframe", "unsupported h264", "keyframe"]);
  });

  it("a decoder error before the first picture is an unsupported codec", () => {
    t.stream.push(header(1, true, { codec: "h265" }), new Uint8Array([0, 0, 1, 0x40]));
    expect(t.decoders[0]!.configs[0]!.codec).toBe("hvc1.1.6.L153.B0");
    t.decoders[0]!.error(new Error("no"));
    expect(t.events).toEqual(["unsupported h265", "keyframe"]);
  });

  it("a decoder that refuses its first chunk refuses the codec", () => {
    const stream = t.stream as unknown as { env: DecoderEnv };
    const make = stream.env.makeDecoder;
    stream.env = {
      ...stream.env,
      makeDecoder: (o, e) => {
        const d = make(o, e) as ScriptedDecoder;
        d.throwOnDecode = true;
        return d;
      },
    };
    t.stream.push(header(1, true, { codec: "h265" }), new Uint8Array([0, 0, 1, 0x40]));
    expect(t.events).toEqual(["unsupported h265", "keyframe"]);
    expect(t.decoders[0]!.state).toBe("closed");
  });

  it("a configuration that throws is an unsupported codec", () => {
    const stream = t.stream as unknown as { env: DecoderEnv };
    const make = stream.env.makeDecoder;
    stream.env = {
      ...stream.env,
      makeDecoder: (o, e) => {
        const d = make(o, e) as ScriptedDecoder;
        d.throwOnConfigure = true;
        return d;
      },
    };
    t.stream.push(header(1, true, { codec: "av1" }), new Uint8Array([1]));
    expect(t.events).toEqual(["unsupported av1", "keyframe"]);
    expect(console.warn).toHaveBeenCalledWith("can't configure video decoder", expect.anything());
  });

  it("in AVC mode a key without parameter sets is dropped and a keyframe asked", () => {
    avcMode.on = true;
    t.stream.push(header(1, true), new Uint8Array([0, 0, 1, 0x65, 1]));
    expect(t.decoders).toHaveLength(0);
    expect(t.events).toEqual(["keyframe"]);
  });
});

describe("flush", () => {
  it("decodes every waiting packet at once, in order", () => {
    t.sync.enabled = true;
    t.sync.onAudioClock(0, 300, 0);
    t.stream.push(header(1, true), keyData);
    t.stream.push(header(2, false), deltaData);
    t.stream.push(header(3, false), deltaData);
    expect(t.decoders).toHaveLength(0);
    t.stream.flush();
    expect(t.decoders[0]!.chunks.map((c) => c.timestamp)).toEqual([1000, 2000, 3000]);
  });
});

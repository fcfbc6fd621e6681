import { beforeEach, describe, expect, it, vi } from "vitest";
import { createAudioFeed, type AudioDecoderLike, type PcmOutput } from "./audio-feed";

class FakeDecoder implements AudioDecoderLike {
  state = "unconfigured";
  decodeQueueSize = 0;
  decoded: number[] = [];
  constructor(
    readonly output: (d: PcmOutput) => void,
    readonly error: (e: unknown) => void,
    private readonly failConfigure: boolean,
  ) {}
  configure(): void {
    if (this.failConfigure) throw new Error("no opus");
    this.state = "configured";
  }
  decode(chunk: { timestamp: number }): void {
    this.decoded.push(chunk.timestamp);
  }
  close(): void {
    this.state = "closed";
  }
}

function pcm(frames: number, channels = 2) {
  const out = {
    numberOfFrames: frames,
    numberOfChannels: channels,
    closed: false,
    copyTo(dest: Float32Array, o: { planeIndex: number }) {
      dest.fill(o.planeIndex + 1);
    },
    close() {
      out.closed = true;
    },
  };
  return out;
}

function setup(failConfigure = false) {
  const decoders: FakeDecoder[] = [];
  const feed = createAudioFeed({
    makeDecoder: (output, error) => {
      const d = new FakeDecoder(output, error, failConfigure);
      decoders.push(d);
      return d;
    },
  });
  const sent: { data: Record<string, unknown>; transfer: unknown[] }[] = [];
  let closed = 0;
  const port = {
    postMessage: (data: Record<string, unknown>, transfer: unknown[] = []) => sent.push({ data, transfer }),
    close: () => closed++,
  } as unknown as MessagePort;
  return { feed, decoders, sent, port, closed: () => closed };
}

const bytes = new Uint8Array([1, 2, 3]);

describe("AudioFeed", () => {
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it.each([
    { frames: 960, hostUs: 1_000_000 },
    { frames: 648, hostUs: 1_006_500 },
    { frames: 1200, hostUs: 1_000_000 },
  ])("an output of $frames frames is played from $hostUs µs", ({ frames, hostUs }) => {
    const t = setup();
    t.feed.setPort(t.port);
    t.feed.push(true, 1_000_000, bytes);
    const out = pcm(frames);
    t.decoders[0]!.output(out);
    const [msg] = t.sent;
    expect(msg!.data).toMatchObject({ type: "pcm", start: true, hostUs });
    const planes = msg!.data.planes as Float32Array[];
    expect(planes.map((p) => [p.length, p[0]])).toEqual([
      [frames, 1],
      [frames, 2],
    ]);
    expect(msg!.transfer).toEqual(planes.map((p) => p.buffer));
    expect(out.closed).toBe(true);
  });

  it("matches outputs to packets in order and keeps only two planes", () => {
    const t = setup();
    t.feed.setPort(t.port);
    t.feed.push(true, 10, bytes);
    t.feed.push(false, 20_010, bytes);
    t.decoders[0]!.output(pcm(960, 6));
    t.decoders[0]!.output(pcm(960, 1));
    expect(t.sent.map((m) => [m.data.hostUs, m.data.start, (m.data.planes as unknown[]).length])).toEqual([
      [10, true, 2],
      [20_010, false, 1],
    ]);
  });

  it("drops packets without a port and releases stray outputs", () => {
    const t = setup();
    t.feed.push(true, 0, bytes);
    expect(t.decoders).toHaveLength(0);
    t.feed.setPort(t.port);
    t.feed.push(true, 0, bytes);
    const first = t.decoders[0]!;
    t.feed.setPort(t.port);
    expect(first.state).toBe("closed");
    const late = pcm(960);
    first.output(late);
    expect(late.closed).toBe(true);
    const extra = pcm(960);
    t.feed.push(false, 20_000, bytes);
    t.decoders[1]!.output(pcm(960));
    t.decoders[1]!.output(extra);
    expect(extra.closed).toBe(true);
    expect(t.sent.filter((m) => m.data.type === "pcm")).toHaveLength(1);
  });

  it("closes a decoder that falls 26 packets behind and drops that packet; the next opens a new one", () => {
    const t = setup();
    t.feed.setPort(t.port);
    t.feed.push(true, 0, bytes);
    const d = t.decoders[0]!;
    d.decodeQueueSize = 25;
    t.feed.push(false, 1, bytes);
    expect(d.decoded).toEqual([0, 1]);
    d.decodeQueueSize = 26;
    t.feed.push(false, 2, bytes);
    expect(d.state).toBe("closed");
    expect(d.decoded).toEqual([0, 1]);
    t.feed.push(false, 3, bytes);
    expect(t.decoders[1]!.decoded).toEqual([3]);
    const stale = pcm(960);
    t.decoders[1]!.output(pcm(960));
    d.output(stale);
    expect(stale.closed).toBe(true);
    expect(t.sent.map((m) => m.data.hostUs)).toEqual([3]);
  });

  it("retries a decoder that can't be configured and closes one that reports an error", () => {
    const bad = setup(true);
    bad.feed.setPort(bad.port);
    bad.feed.push(true, 0, bytes);
    bad.feed.push(true, 1, bytes);
    expect(bad.decoders).toHaveLength(2);
    expect(console.warn).toHaveBeenCalledWith("can't configure the audio decoder", expect.anything());

    const t = setup();
    t.feed.setPort(t.port);
    t.feed.push(true, 0, bytes);
    t.decoders[0]!.error(new Error("corrupt"));
    expect(console.warn).toHaveBeenCalledWith("audio decoder error", expect.anything());
    expect(t.decoders[0]!.state).toBe("closed");
    t.feed.push(false, 1, bytes);
    expect(t.decoders).toHaveLength(2);
  });

  it("sends the extra delay and resets to the worklet, and closes a replaced port", () => {
    const t = setup();
    t.feed.setExtraDelay(30);
    t.feed.setPort(t.port);
    t.feed.setExtraDelay(45);
    t.feed.reset();
    expect(t.sent.map((m) => m.data)).toEqual([{ type: "extra", ms: 30 }, { type: "extra", ms: 45 }, { type: "reset" }]);
    t.feed.setPort(null);
    expect(t.closed()).toBe(1);
  });
});

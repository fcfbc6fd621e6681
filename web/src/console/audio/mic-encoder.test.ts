import { beforeEach, describe, expect, it, vi } from "vitest";
import { createMicEncoder, type AudioEncoderLike, type EncodedPacket } from "./mic-encoder";

class FakeEncoder implements AudioEncoderLike {
  state = "unconfigured";
  encodeQueueSize = 0;
  encoded: number[] = [];
  constructor(
    readonly output: (p: EncodedPacket) => void,
    readonly error: (e: unknown) => void,
  ) {}
  configure(): void {
    this.state = "configured";
  }
  encode(_samples: Float32Array<ArrayBuffer>, timestamp: number): void {
    this.encoded.push(timestamp);
  }
  close(): void {
    this.state = "closed";
  }
}

function packet(size: number, timestamp: number): EncodedPacket {
  return { byteLength: size, timestamp, copyTo: (d) => d.fill(0xab) };
}

function setup() {
  const encoders: FakeEncoder[] = [];
  const sent: Uint8Array[] = [];
  let now = 1_000_000;
  const mic = createMicEncoder((p) => sent.push(p), {
    makeEncoder: (o, e) => {
      const enc = new FakeEncoder(o, e);
      encoders.push(enc);
      return enc;
    },
    nowUs: () => now,
  });
  let handler: ((e: MessageEvent) => void) | null = null;
  let closed = 0;
  const port = {
    set onmessage(h: ((e: MessageEvent) => void) | null) {
      handler = h;
    },
    close: () => closed++,
  } as unknown as MessagePort;
  const frame = () => handler!({ data: new Float32Array(960) } as MessageEvent);
  return { mic, encoders, sent, port, frame, closed: () => closed, setNow: (t: number) => (now = t) };
}

const seqOf = (p: Uint8Array) => new DataView(p.buffer).getUint32(4, true);

describe("MicEncoder", () => {
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it("builds the 24-byte header and times frames from the encoder's opening", () => {
    const t = setup();
    t.mic.setPort(t.port);
    t.frame();
    t.frame();
    const enc = t.encoders[0]!;
    expect(enc.encoded).toEqual([1_000_000, 1_020_000]);
    enc.output(packet(3, 1_000_000.4));
    enc.output(packet(2, 1_020_000));
    expect([...t.sent[0]!]).toEqual([
      3, 1, 0, 24, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      0x40, 0x42, 0x0f, 0, 0, 0, 0, 0, 0xab, 0xab, 0xab,
    ]);
    expect(t.sent[1]!.subarray(0, 8)).toEqual(new Uint8Array([3, 0, 0, 24, 2, 0, 0, 0]));
  });

  it("drops a packet over 900 bytes without using up a sequence number", () => {
    const t = setup();
    t.mic.setPort(t.port);
    t.frame();
    const enc = t.encoders[0]!;
    enc.output(packet(900, 0));
    enc.output(packet(901, 20_000));
    enc.output(packet(10, 40_000));
    expect(t.sent.map(seqOf)).toEqual([1, 2]);
  });

  it("closes an encoder with 11 frames waiting and drops the frame; the next frame reopens with a start packet", () => {
    const t = setup();
    t.mic.setPort(t.port);
    t.frame();
    const enc = t.encoders[0]!;
    enc.output(packet(5, 0));
    enc.encodeQueueSize = 11;
    t.frame();
    expect(enc.state).toBe("closed");
    expect(enc.encoded).toHaveLength(1);
    enc.output(packet(5, 0));
    t.setNow(5_000_000);
    t.frame();
    const next = t.encoders[1]!;
    expect(next.encoded).toEqual([5_000_000]);
    next.output(packet(5, 5_000_000));
    expect(t.sent.map((p) => [p[1], seqOf(p)])).toEqual([
      [1, 1],
      [1, 2],
    ]);
  });

  it("a new port closes the encoder and the old port, and starts a new time base", () => {
    const t = setup();
    t.mic.setPort(t.port);
    t.frame();
    t.mic.setPort(t.port);
    expect(t.encoders[0]!.state).toBe("closed");
    expect(t.closed()).toBe(1);
    t.setNow(9_000_000);
    t.frame();
    expect(t.encoders[1]!.encoded).toEqual([9_000_000]);
  });

  it("retries an encoder that can't be configured and closes one that reports an error", () => {
    const t = setup();
    t.mic.setPort(t.port);
    t.frame();
    t.encoders[0]!.error(new Error("broken"));
    expect(console.warn).toHaveBeenCalledWith("microphone encoder error", expect.anything());
    expect(t.encoders[0]!.state).toBe("closed");
    t.encoders[0]!.output(packet(5, 0));
    expect(t.sent).toHaveLength(0);
    t.frame();
    expect(t.encoders).toHaveLength(2);
  });
});

import { beforeEach, describe, expect, it, vi } from "vitest";
import { AudioPlayer, type AudioNodeLike, type AudioPlayerEnv } from "./audio-player";

function fakePort() {
  const sent: unknown[] = [];
  return { sent, port: { postMessage: (m: unknown) => sent.push(m), onmessage: null, close() {} } as unknown as MessagePort };
}

function setup(opts: { opus?: boolean; ready?: Promise<void> } = {}) {
  const nodes: (AudioNodeLike & { sent: unknown[]; connected: boolean })[] = [];
  let resolve!: () => void;
  const ready = opts.ready ?? new Promise<void>((r) => (resolve = r));
  const ctx = {
    destination: {},
    getOutputTimestamp: () => ({ contextTime: 2, performanceTime: 5000 }),
  } as unknown as BaseAudioContext;
  const env: AudioPlayerEnv = {
    opusSupported: async () => opts.opus ?? true,
    shared: () => ({ ctx, ready }),
    makeNode: () => {
      const { sent, port } = fakePort();
      const node = {
        port,
        sent,
        connected: false,
        connect() {
          node.connected = true;
        },
        disconnect() {
          node.connected = false;
        },
      };
      nodes.push(node);
      return node;
    },
    channel: () => ({ port1: fakePort().port, port2: fakePort().port }),
  };
  const player = new AudioPlayer(env);
  const attached: (MessagePort | null)[] = [];
  player.attach = (p) => attached.push(p);
  return { player, nodes, attached, resolve: () => resolve() };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("AudioPlayer", () => {
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it("starts one node, hands its port to the worker and ends it on disable", async () => {
    const t = setup();
    t.player.enable();
    t.player.enable();
    t.resolve();
    await settle();
    expect(t.nodes).toHaveLength(1);
    const node = t.nodes[0]!;
    expect(node.connected).toBe(true);
    expect(node.sent).toEqual([{ type: "port", port: expect.anything() }]);
    expect(t.attached).toHaveLength(1);
    t.player.disable();
    expect(node.sent.at(-1)).toEqual({ type: "close" });
    expect(node.connected).toBe(false);
    expect(t.attached.at(-1)).toBeNull();
    expect(t.player.node).toBeNull();
  });

  it("leaves at most one node after enable, disable, enable within one module wait", async () => {
    const t = setup();
    t.player.enable();
    t.player.disable();
    t.player.enable();
    t.resolve();
    await settle();
    expect(t.nodes).toHaveLength(1);
    t.player.disable();
    t.player.enable();
    t.player.disable();
    await settle();
    expect(t.nodes).toHaveLength(1);
    expect(t.player.node).toBeNull();
  });

  it("makes no node when the module fails to load or Opus can't be decoded", async () => {
    const failed = setup({ ready: Promise.reject(new Error("404")) });
    failed.player.enable();
    await settle();
    expect(console.warn).toHaveBeenCalledWith("can't load the audio worklet", expect.anything());
    expect(failed.nodes).toHaveLength(0);
    expect(failed.player.enabled).toBe(true);

    const noOpus = setup({ opus: false, ready: Promise.resolve() });
    const unsupported = vi.fn();
    noOpus.player.onUnsupported = unsupported;
    noOpus.player.enable();
    await settle();
    expect(unsupported).toHaveBeenCalledOnce();
    expect(noOpus.nodes).toHaveLength(0);
  });

  it("turns the worklet's clock into page time and keeps its statistics", async () => {
    const t = setup({ ready: Promise.resolve() });
    const clock = vi.fn();
    t.player.onClock = clock;
    t.player.enable();
    await settle();
    const onmessage = t.nodes[0]!.port.onmessage as (e: { data: unknown }) => void;
    onmessage({ data: { type: "clock", ctxTime: 2.5, hostUs: 123, appliedMs: 4 } });
    expect(clock).toHaveBeenCalledWith(123, 5500, 4);
    const stats = { type: "stats", bufferedMs: 80, targetMs: 60, extraMs: 0, underruns: 1, skips: 0 };
    onmessage({ data: stats });
    expect(t.player.stats).toMatchObject({ bufferedMs: 80, underruns: 1 });
    t.player.disable();
    expect(t.player.stats).toBeNull();
  });
});

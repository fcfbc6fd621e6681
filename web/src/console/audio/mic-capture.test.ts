import { beforeEach, describe, expect, it, vi } from "vitest";
import { MicCapture, micFailure, type MicEnv } from "./mic-capture";

function setup(opts: { supported?: boolean; gum?: () => Promise<MediaStream>; addModule?: () => Promise<void> } = {}) {
  const tracks: { stopped: boolean; ended?: () => void }[] = [];
  const contexts: { closed: boolean }[] = [];
  const nodes: { sent: unknown[]; connected: boolean }[] = [];
  let answer!: (s: MediaStream) => void;
  const stream = () => {
    const track: { stopped: boolean; ended?: () => void; stop(): void; addEventListener(_: string, fn: () => void): void } = {
      stopped: false,
      stop() {
        track.stopped = true;
      },
      addEventListener(_: string, fn: () => void) {
        track.ended = fn;
      },
    };
    tracks.push(track);
    return { getTracks: () => [track], getAudioTracks: () => [track] } as unknown as MediaStream;
  };
  const env: MicEnv = {
    supported: async () => opts.supported ?? true,
    getUserMedia: opts.gum ?? (() => new Promise((r) => (answer = r))),
    makeContext: () => {
      const ctx = {
        closed: false,
        destination: {} as AudioNode,
        audioWorklet: { addModule: opts.addModule ?? (async () => {}) },
        createMediaStreamSource: () => ({ connect() {} }),
        resume: async () => {},
        close: async () => {
          ctx.closed = true;
        },
      };
      contexts.push(ctx);
      return ctx;
    },
    makeNode: () => {
      const node = {
        sent: [] as unknown[],
        connected: false,
        port: { postMessage: (m: unknown) => node.sent.push(m) } as unknown as MessagePort,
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
    channel: () => ({ port1: {} as MessagePort, port2: {} as MessagePort }),
  };
  const mic = new MicCapture(env);
  const attached: (MessagePort | null)[] = [];
  mic.attach = (p) => attached.push(p);
  return { mic, tracks, contexts, nodes, attached, answer: () => answer(stream()), stream };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("MicCapture", () => {
  beforeEach(() => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it("captures into a worklet whose port goes to the worker, and stops everything", async () => {
    const t = setup();
    const started = t.mic.start();
    await settle();
    t.answer();
    await started;
    expect(t.mic.running).toBe(true);
    expect(t.attached).toHaveLength(1);
    expect(t.nodes[0]!.sent).toHaveLength(1);
    t.mic.stop();
    expect(t.nodes[0]).toMatchObject({ connected: false, sent: [expect.anything(), { port: null }] });
    expect(t.attached.at(-1)).toBeNull();
    expect(t.contexts[0]!.closed).toBe(true);
    expect(t.tracks[0]!.stopped).toBe(true);
  });

  it("a stop during the permission question wins: no node, no context, no live track", async () => {
    const t = setup();
    const started = t.mic.start();
    await settle();
    t.mic.stop();
    t.answer();
    await expect(started).resolves.toBeUndefined();
    expect(t.nodes).toHaveLength(0);
    expect(t.contexts).toHaveLength(0);
    expect(t.tracks.every((k) => k.stopped)).toBe(true);
  });

  it("a stop while the module loads closes the context quietly", async () => {
    let load!: () => void;
    const t = setup({ addModule: () => new Promise((r) => (load = r)) });
    const started = t.mic.start();
    await settle();
    t.answer();
    await settle();
    t.mic.stop();
    load();
    await expect(started).resolves.toBeUndefined();
    expect(t.nodes).toHaveLength(0);
    expect(t.contexts[0]!.closed).toBe(true);
    expect(t.tracks[0]!.stopped).toBe(true);
  });

  it.each([
    ["NotAllowedError", "denied"],
    ["SecurityError", "denied"],
    ["NotFoundError", "noDevice"],
    ["OverconstrainedError", "noDevice"],
    ["AbortError", "failed"],
  ])("a refusal %s fails %s", (name, failure) => {
    expect(micFailure(new DOMException("x", name))).toBe(failure);
  });

  it("fails unsupported without a probe, failed when the graph can't be built", async () => {
    await expect(setup({ supported: false }).mic.start()).rejects.toBe("unsupported");
    const t = setup({ addModule: () => Promise.reject(new Error("404")) });
    const started = t.mic.start();
    await settle();
    t.answer();
    await expect(started).rejects.toBe("failed");
    expect(console.warn).toHaveBeenCalledWith("can't start the microphone", expect.anything());
    expect(t.contexts[0]!.closed).toBe(true);
    expect(t.tracks[0]!.stopped).toBe(true);
  });

  it("the track's end stops the capture and reports it", async () => {
    const t = setup();
    const ended = vi.fn();
    t.mic.onEnded = ended;
    const started = t.mic.start();
    await settle();
    t.answer();
    await started;
    t.tracks[0]!.ended!();
    expect(ended).toHaveBeenCalledOnce();
    expect(t.mic.running).toBe(false);
  });
});

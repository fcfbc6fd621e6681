import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { consoleLost, ConsoleClient, DesktopConsole, type WorkerLike } from "./client";
import type { FromWorker, ToWorker } from "./worker/messages";
import { platformOf } from "../lib/platform";
import messages from "../../../quillet/link/console/testdata/messages.json";

class FakeWorker implements WorkerLike {
  posted: ToWorker[] = [];
  onmessage: WorkerLike["onmessage"] = null;
  /** Answers pings at once, so long waits don't time them out. */
  autoPing = true;
  postMessage(m: ToWorker) {
    this.posted.push(m);
    if (this.autoPing && m.t === "send") {
      const sent = JSON.parse(m.text) as { id?: number; cmd?: string };
      if (sent.cmd === "ping") this.reply(sent.id, { ok: null });
    }
  }
  emit(m: FromWorker) {
    this.onmessage?.({ data: m } as MessageEvent<FromWorker>);
  }
  of<T extends ToWorker["t"]>(t: T) {
    return this.posted.filter((m) => m.t === t) as Extract<ToWorker, { t: T }>[];
  }
  sent(): Record<string, unknown>[] {
    return this.of("send").map((m) => JSON.parse(m.text) as Record<string, unknown>);
  }
  reply(id: unknown, body: object) {
    this.emit({ t: "text", text: JSON.stringify({ type: "reply", id, ...body }) });
  }
}

let worker: FakeWorker;
let url: ReturnType<typeof vi.fn>;

function makeClient() {
  return new ConsoleClient(url as unknown as () => Promise<string>, { worker, now: () => Date.now(), timeOrigin: 1000 });
}

async function connected() {
  const client = makeClient();
  await vi.advanceTimersByTimeAsync(0);
  worker.emit({ t: "open" });
  return client;
}

beforeEach(() => {
  vi.useFakeTimers();
  worker = new FakeWorker();
  url = vi.fn(() => Promise.resolve("ws://127.0.0.1:9/token"));
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__QUILLET_SHELL__;
});

describe("opening", () => {
  it("waits 500, 1000, 2000, 4000, 5000, 5000 ms between failed tries, and starts over after a success", async () => {
    url.mockRejectedValue({ kind: "failed" });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const client = makeClient();
    const times: number[] = [];
    const start = Date.now();
    url.mockImplementation(() => {
      times.push(Date.now() - start);
      return Promise.reject({ kind: "failed" });
    });
    await vi.advanceTimersByTimeAsync(17500);
    expect(times).toEqual([500, 1500, 3500, 7500, 12500, 17500]);
    url.mockResolvedValue("ws://127.0.0.1:9/t");
    await vi.advanceTimersByTimeAsync(5000);
    expect(worker.of("open")).toHaveLength(1);
    worker.emit({ t: "open" });
    expect(client.retries).toBe(0);
    worker.emit({ t: "closed" });
    const before = worker.of("open").length;
    await vi.advanceTimersByTimeAsync(499);
    expect(worker.of("open")).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(worker.of("open")).toHaveLength(before + 1);
  });
});

describe("calls", () => {
  it("the 129th call closes the socket and every call fails with the one lost problem", async () => {
    const client = await connected();
    const calls = Array.from({ length: 128 }, () => client.call("x").catch((e: unknown) => e));
    const extra = client.call("x").catch((e: unknown) => e);
    expect(worker.of("close")).toEqual([{ t: "close", reason: "too many pending calls" }]);
    expect(await extra).toBe(consoleLost);
    worker.emit({ t: "closed" });
    for (const c of await Promise.all(calls)) expect(c).toBe(consoleLost);
  });

  it("a call without a reply for 30 s closes the socket with command timeout", async () => {
    const client = await connected();
    const call = client.call("slow").catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(29999);
    expect(worker.of("close")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(worker.of("close")).toEqual([{ t: "close", reason: "command timeout" }]);
    expect(await call).toBe(consoleLost);
  });

  it("writes id and cmd first, and settles by the reply", async () => {
    const client = await connected();
    const ok = client.call("settings", { sid: 3 });
    const bad = client.call("other").catch((e: unknown) => e);
    expect(worker.of("send").map((m) => m.text)).toEqual(['{"id":1,"cmd":"settings","sid":3}', '{"id":2,"cmd":"other"}']);
    worker.reply(2, { err: { kind: "noSession" } });
    worker.reply(1, { ok: null });
    worker.reply(99, { ok: 1 });
    worker.emit({ t: "text", text: "not json" });
    expect(await ok).toBeNull();
    expect(await bad).toEqual({ kind: "noSession" });
  });

  it("appInfo waits for the next open when the link is lost and asks again", async () => {
    const client = await connected();
    const info = client.appInfo();
    await vi.advanceTimersByTimeAsync(0);
    expect(worker.sent().filter((m) => m.cmd === "appInfo")).toHaveLength(1);
    worker.emit({ t: "closed" });
    await vi.advanceTimersByTimeAsync(500);
    worker.emit({ t: "open" });
    await vi.advanceTimersByTimeAsync(0);
    const asks = worker.sent().filter((m) => m.cmd === "appInfo");
    expect(asks).toHaveLength(2);
    worker.reply(asks[1]!.id, { ok: { version: "0.4.1" } });
    expect(await info).toEqual({ version: "0.4.1" });
  });
});

describe("round trip", () => {
  it("the first ping sets rtt, later ones smooth it, and stats events add it", async () => {
    const client = await connected();
    worker.autoPing = false;
    const events: unknown[] = [];
    const connecting = client.connect("123456", {}, { id: 1 }, (e) => events.push(e), false);
    const connectId = worker.sent()[0]!.id;
    worker.reply(connectId, { ok: { sid: 5 } });
    await connecting;

    const stats = (rttMs: number | null) =>
      worker.emit({ t: "text", text: JSON.stringify({ type: "event", ch: 1, event: { type: "stats", rttMs } }) });
    stats(40);
    await vi.advanceTimersByTimeAsync(2000);
    let ping = worker.sent().filter((m) => m.cmd === "ping");
    await vi.advanceTimersByTimeAsync(10);
    worker.reply(ping[0]!.id, { ok: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(client.rtt).toBe(10);
    await vi.advanceTimersByTimeAsync(1990);
    ping = worker.sent().filter((m) => m.cmd === "ping");
    await vi.advanceTimersByTimeAsync(20);
    worker.reply(ping[1]!.id, { ok: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(client.rtt).toBeCloseTo(0.7 * 10 + 0.3 * 20);
    client.rtt = 3;
    stats(40);
    stats(null);
    expect(events.map((e) => (e as { rttMs: unknown }).rttMs)).toEqual([40, 43, null]);
  });
});

describe("link loss", () => {
  it("rejects a connect in flight without a closed event, closes bound channels, and says so", async () => {
    const client = await connected();
    const events: [number, unknown][] = [];
    const first = client.connect("111111", {}, { id: 1 }, (e) => events.push([1, e]), false);
    worker.reply(worker.sent()[0]!.id, { ok: { sid: 9 } });
    await first;
    const second = client.connect("222222", {}, { id: 2 }, (e) => events.push([2, e]), false).catch((e: unknown) => e);
    const read = client.remoteRead(9, 1, 1, ["a"], 10, null, 0, 10).catch((e: unknown) => e);
    const statuses: unknown[] = [];
    client.onServerStatus((s) => statuses.push(s));
    worker.emit({ t: "closed" });
    expect(await second).toBe(consoleLost);
    expect(await read).toBe("closed");
    expect(events).toEqual([[1, { type: "closed", reason: consoleLost, retry: true }]]);
    expect(statuses).toEqual([{ state: "disconnected", reason: consoleLost }]);
    expect(client.status).toEqual({ state: "disconnected", reason: consoleLost });
    expect(client.chans.size).toBe(0);
  });
});

describe("files", () => {
  it("answers the program's file requests as expired", async () => {
    await connected();
    worker.emit({ t: "text", text: JSON.stringify({ type: "fileRead", req: 4, path: ["a"], offset: 0, len: 9 }) });
    worker.emit({ t: "text", text: JSON.stringify({ type: "fileList", req: 5, path: [] }) });
    const [binary] = worker.of("binary");
    expect([...new Uint8Array(binary!.data)]).toEqual([3, 4, 0, 0, 0, 5, 0, 0, 0]);
    expect(worker.sent()).toContainEqual({ cmd: "fileListed", req: 5, error: "expired" });
  });

  it("names read errors, and a read timed out leaves the socket open", async () => {
    const client = await connected();
    const a = client.remoteRead(1, 1, 1, ["x"], 1, null, 0, 1).catch((e: unknown) => e);
    const b = client.remoteRead(1, 1, 1, ["x"], 1, null, 0, 1).catch((e: unknown) => e);
    const c = client.remoteRead(1, 1, 1, ["x"], 1, null, 0, 1).catch((e: unknown) => e);
    const d = client.remoteRead(1, 1, 1, ["x"], 1, null, 0, 1);
    expect(worker.sent()[0]).toMatchObject({ cmd: "remoteRead", req: 1 });
    expect("id" in worker.sent()[0]!).toBe(false);
    worker.emit({ t: "fileData", req: 1, err: 42, data: new Uint8Array() });
    worker.emit({ t: "fileData", req: 2, err: 1, data: new Uint8Array() });
    worker.emit({ t: "fileData", req: 4, err: 0xffffffff, data: new Uint8Array([7]) });
    expect(await a).toBe("io");
    expect(await b).toBe("denied");
    expect([...(await d)]).toEqual([7]);
    await vi.advanceTimersByTimeAsync(120000);
    expect(await c).toBe("closed");
    expect(worker.of("close")).toEqual([]);
    expect(client.connected).toBe(true);
  });
});

describe("connect", () => {
  it("binds before the call, posts the sid while the channel stands, and unbinds on failure", async () => {
    const client = await connected();
    const ok = client.connect("123456", { pairing: "000111" }, { id: 7 }, () => {}, true);
    expect(worker.posted.map((m) => m.t).slice(-2)).toEqual(["bind", "send"]);
    expect(worker.sent()[0]).toEqual({ id: 1, cmd: "connect", pairing: "000111", code: "123456", ch: 1, clipboard: true });
    worker.reply(1, { ok: { sid: 3 } });
    await ok;
    expect(worker.of("sid")).toEqual([{ t: "sid", ch: 1, sid: 3 }]);

    // A channel dropped while its connect was in flight gets no sid.
    const late = client.connect("123456", {}, { id: 8 }, () => {}, false);
    client.unbind(2);
    worker.reply(2, { ok: { sid: 4 } });
    await late;
    expect(worker.of("sid")).toHaveLength(1);

    const failed = client.connect("123456", {}, { id: 9 }, () => {}, false).catch((e: unknown) => e);
    worker.reply(3, { err: { kind: "codeNotFound" } });
    expect(await failed).toEqual({ kind: "codeNotFound" });
    expect(worker.of("unbind").map((m) => m.ch)).toEqual([2, 3]);
  });
});

describe("desktop", () => {
  it("warps the pointer in device pixels", async () => {
    const calls: [string, unknown][] = [];
    window.__QUILLET_SHELL__ = {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return cmd === "console_url" ? "ws://127.0.0.1:1/t" : null;
      },
      listen: async () => () => {},
    };
    const client = new DesktopConsole({ worker, devicePixelRatio: () => 1.5 });
    await client.warpPointer(100.4, 50.6);
    expect(calls).toContainEqual(["warp_pointer", { x: 151, y: 76 }]);
  });

  it.each([
    ["MacIntel", "mac"],
    ["Win32", "win"],
    ["Linux x86_64", "linux"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "mac"],
  ])("the platform %j is %s", (text, platform) => {
    expect(platformOf(text)).toBe(platform);
  });
});

describe("the program's messages as it writes them", () => {
  it("routes replies, states, events, host notices and file requests", async () => {
    const client = await connected();
    const events: unknown[] = [];
    const call = client.call("appInfo");
    const callId = worker.sent().at(-1)!.id as number;
    const connecting = client.connect("123456", {}, { id: 1 }, (e) => events.push(e), false);
    // The connect goes out as call 2 and is answered; the ids of the texts
    // below are the program's own.
    worker.reply(worker.sent().at(-1)!.id, { ok: { sid: 1 } });
    await connecting;
    const statuses: unknown[] = [];
    client.onServerStatus((s) => statuses.push(s));
    const online: unknown[] = [];
    client.onHostOnline((code) => online.push(code));
    const text = (name: keyof typeof messages) => worker.emit({ t: "text", text: messages[name] });

    text("serverConnected");
    text("serverDisconnected");
    text("hostOnline");
    text("eventStats");
    text("eventHello");
    text("eventClosedRetry");
    text("eventDisplays"); // channel 3: none
    text("fileList");
    text("fileRead");
    worker.emit({ t: "text", text: messages.replyErrNoSession.replace('"id":6', `"id":${callId}`) });

    expect(statuses).toEqual([JSON.parse(messages.serverConnected).state, JSON.parse(messages.serverDisconnected).state]);
    expect(online).toEqual([12345]);
    expect(events.map((e) => (e as { type: string }).type)).toEqual(["stats", "hello", "closed"]);
    expect(events[0]).toEqual(JSON.parse(messages.eventStats).event);
    expect(events[2]).toEqual(JSON.parse(messages.eventClosedRetry).event);
    expect(client.chans.size).toBe(0);
    expect(worker.sent()).toContainEqual({ cmd: "fileListed", req: 1, error: "expired" });
    expect([...new Uint8Array(worker.of("binary").at(-1)!.data)]).toEqual([3, 3, 0, 0, 0, 5, 0, 0, 0]);
    await expect(call).rejects.toEqual({ kind: "noSession" });
  });
});

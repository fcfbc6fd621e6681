// The console page against the real programs: quillet-console serves it and
// bridges its worker's socket to a host on quillet-xpattern's display through
// quillet-relay (tests/console_stack.py starts them and this file runs on
// them). The client's link and calls, a session by code with both displays
// kept coming by the worker's acknowledgements, a bridge restart found again
// by the client alone, and a session opened while the host is away that goes
// live by itself when it comes back.
//   console_stack.py … -- node e2e/console.e2e.mjs
import { readFileSync } from "node:fs";
import { expectEqual, launchBrowser, runChecks, until, watchPage } from "./browser.mjs";
import { installFakeShell } from "./shell-fake.mjs";

const env = process.env;
const stack = env.QUILLET_STACK;
const [width, height] = (env.QUILLET_STACK_SIZE ?? "1280x720").split("x").map(Number);

const control = async (path) => {
  const r = await fetch(`${stack}${path}`, { method: "POST" });
  if (!r.ok) throw new Error(`${path}: ${await r.text()}`);
  return r.text();
};
const hostLog = async () => (await fetch(`${stack}/log/host`)).text();

const browser = await launchBrowser({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 1 });
await installFakeShell(browser.context, {
  lang: "en",
  // Read on every call, as the shell does: a restarted bridge has a new address.
  answer: (cmd) => {
    if (cmd === "console_url") return readFileSync(env.QUILLET_STACK_URL_FILE, "utf8").trim();
    if (cmd === "load_devices") return [];
    return null;
  },
});
// The server states the worker hands the client, in order.
await browser.context.addInitScript(() => {
  const states = (window.__serverStates = []);
  const Base = window.Worker;
  window.Worker = class extends Base {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => {
        if (e.data?.t === "text" && e.data.text.startsWith('{"type":"server"')) states.push(JSON.parse(e.data.text).state.state);
      });
    }
  };
});
const page = await browser.context.newPage();
const seen = await watchPage(page);
if (env.QUILLET_E2E_DEBUG) page.on("worker", (w) => w.on("console", (m) => console.log("worker:", m.text())));
await page.goto(env.QUILLET_STACK_PAGE);

const status = () => page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.status.state);
const events = (type) => page.evaluate((t) => window.__events.filter((e) => e.type === t), type);

const result = await runChecks([
  [
    "the client reaches the program and asks its facts",
    async () => {
      await until("connected", async () => (await status()) === "connected");
      expectEqual((await page.evaluate(() => window.__serverStates)).slice(0, 2), ["connecting", "connected"], "server states");
      const info = await page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.appInfo());
      expectEqual([info.version, typeof info.lang, typeof info.hostname], ["0.4.1", "string", "string"], "appInfo");
      if (!info.hostname) throw new Error("appInfo without a host name");
    },
  ],
  [
    "a session by code shows both displays and the acknowledgements keep them coming",
    async () => {
      const reply = await page.evaluate(
        async ([code, pairing]) => {
          const client = window.__QUILLET_PAGE__.consoleClient;
          const canvas = (id) => {
            const c = document.createElement("canvas");
            c.id = id;
            document.body.append(c);
            return c;
          };
          const events = (window.__events = []);
          const sizes = (window.__sizes = []);
          const view = (window.__view = client.view(canvas("s0"), {
            cursor() {},
            size: (stream, w, h) => sizes.push(`${stream} ${w}x${h}`),
            undecodable: (codec) => events.push({ type: "undecodable", codec }),
            recovered() {},
            stats() {},
          }));
          view.addCanvas(1, canvas("s1"));
          const r = await client.connect(
            code,
            { pairing, view: [{ display: 0, maxShort: 0 }, { display: 1, maxShort: 0 }] },
            view,
            (e) => events.push({ ...e, at: performance.now() }),
            false,
          );
          window.__sid = r.sid;
          return r;
        },
        [env.QUILLET_STACK_CODE, env.QUILLET_STACK_PAIRING],
      );
      const shape = [
        typeof reply.sid,
        /^\d{3} \d{3}$/.test(reply.code),
        /^\d{3}-\d{3}$/.test(reply.safety),
        reply.resume.length,
        /^[0-9a-f]{64}$/.test(reply.hostKey),
      ];
      expectEqual(shape, ["number", true, true, 16, true], "the connect's answer");
      const log = await hostLog();
      if (!log.includes(`safety=${reply.safety}`)) throw new Error(`the host shows another safety code than ${reply.safety}`);

      const [hello] = await until("hello", () => events("hello").then((h) => h.length && h));
      expectEqual(hello.displays.map((d) => [d.index, d.width, d.height]), [[0, width, height], [1, width, height]], "displays");
      // Both streams' pictures decoded, and more than 300 frames: the host
      // sends that many only while the worker's acknowledgements reach it.
      await until("more than 300 frames", async () => (await events("stats")).some((s) => s.frames > 300), 60000);
      const sizes = await page.evaluate(() => window.__sizes);
      expectEqual([...new Set(sizes)].sort(), [`0 ${width}x${height}`, `1 ${width}x${height}`], "decoded sizes");
      const stats = await events("stats");
      const gaps = stats.slice(1).map((s, i) => s.at - stats[i].at);
      const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
      if (stats.length < 3 || mean < 600 || mean > 1600) throw new Error(`stats at ${stats.map((s) => Math.round(s.at))}`);
    },
  ],
  [
    "a restarted bridge: the channel is lost, and the client finds the new one alone",
    async () => {
      await control("/console/stop");
      const [closed] = await until("closed", () => events("closed").then((c) => c.length && c));
      expectEqual([closed.reason, closed.retry], [{ kind: "consoleLost" }, true], "closed");
      await until("disconnected", async () => (await status()) === "disconnected");
      await control("/console/start");
      await until("connected again", async () => (await status()) === "connected");
      const info = await page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.appInfo());
      expectEqual(info.version, "0.4.1", "appInfo after the restart");
      await page.evaluate(() => window.__view.dispose());
    },
  ],
  [
    "a session opened while the host is away goes live when it comes back, and takes settings",
    async () => {
      await control("/host/stop");
      const code = env.QUILLET_STACK_CODE;
      await page.evaluate(
        ([code, pairing]) =>
          window.__QUILLET_PAGE__.openSession(
            code,
            { fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: "h264" },
            { pairing },
          ),
        [code, env.QUILLET_STACK_PAIRING],
      );
      const session = () =>
        page.evaluate((code) => {
          const s = window.__QUILLET_PAGE__.store.get().sessions.find((x) => x.code === code);
          return s && { state: s.state, problem: s.closedReason, platform: s.hostPlatform, codecs: s.hostCodecs, encoder: s.encoder };
        }, code);
      const waiting = await session();
      expectEqual([waiting.state, waiting.problem?.kind], ["waiting", "hostOffline"], "waiting");
      const again = await control("/host/start");
      expectEqual(again, code, "the host's code after its restart");
      await until("live", async () => (await session()).state === "live");
      const live = await session();
      expectEqual(
        [live.platform, live.codecs],
        ["linux", ["h264"]],
        "the host's platform and codecs",
      );
      expectEqual(await page.evaluate(() => window.__QUILLET_PAGE__.store.get().decoders), ["h264"], "decoders");
      // A cap on the short side reaches the host's encoder.
      const short = Math.round(height / 2);
      await page.evaluate(([code, short]) => {
        const s = window.__QUILLET_PAGE__.store.get().sessions.find((x) => x.code === code);
        s.updateSettings({ ...s.settings, maxShort: short });
      }, [code, short]);
      await until("the encoder at the new size", async () => {
        const e = (await session()).encoder;
        return e && e.height === short && e.width === Math.round((width * short) / height);
      });
      const offset = (await hostLog()).length;
      await page.evaluate((code) => {
        const store = window.__QUILLET_PAGE__.store;
        store.remove(store.get().sessions.find((s) => s.code === code).id);
      }, code);
      await until("the host's session to end", async () => (await hostLog()).slice(offset).includes("session ended"));
    },
  ],
  ["no page error", async () => expectEqual(seen.errors, [], "errors")],
]);

await browser.close();
process.exit(result);

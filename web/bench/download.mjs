// A 64 MiB file copied on the host's display, downloaded by the console page
// on its in-memory road (the browser's pickers taken away) beside
// quillet-connect --fetch copying the same offer, in the same run: both
// sessions are open when the file is copied; quillet-connect copies it at
// once, then the page downloads it alone. Each round copies the file anew
// (a link to it under another folder: a session hears of the same paths only
// once).
//
// The page is measured with no DevTools client attached, as a user's browser
// runs it: Chromium reports every WebSocket message, whole, to an attached
// client (Playwright), which costs tens of milliseconds a mebibyte here. So
// Playwright sets the page up through Chromium's debugging port, starts the
// click on a timer and disconnects; the page reports the saved file's time,
// size and digest over a socket of this script's own (the page's policy
// admits ws://127.0.0.1). A last round keeps Playwright attached, as the
// browser tests run.
//
// Run under tests/console_stack.py by `npm run bench -- download`, with
// QUILLET_CONNECT naming quillet-connect.
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { WebSocketServer } from "ws";
import { chromiumPath } from "../e2e/browser.mjs";
import { installFakeShell } from "../e2e/shell-fake.mjs";

const env = process.env;
const SIZE = 64 * 1048576;
const DETACHED_ROUNDS = 3;
const sleep = (n) => new Promise((r) => setTimeout(r, n));
const load = () => `load average ${loadavg().map((v) => v.toFixed(1)).join(" ")}`;
const sha = (data) => createHash("sha256").update(data).digest("hex");
const mbps = (bytes, seconds) => bytes / 1e6 / seconds;
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

async function until(what, probe, limit = 60000) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`no ${what} within ${limit / 1000} s`);
    await sleep(100);
  }
}

const work = mkdtempSync(join(tmpdir(), "quillet-bench-download-"));
const data = randomBytes(SIZE);
const wanted = sha(data);
writeFileSync(join(work, "big.bin"), data);
const rounds = DETACHED_ROUNDS + 1;
for (let i = 0; i < rounds; i++) {
  mkdirSync(join(work, `copy-${i}`));
  linkSync(join(work, "big.bin"), join(work, `copy-${i}`, "big.bin"));
}

// What the page reports about each download.
const reports = new WebSocketServer({ host: "127.0.0.1", port: 0 });
await new Promise((r) => reports.once("listening", r));
const reported = [];
reports.on("connection", (ws) => ws.on("message", (m) => reported.push(JSON.parse(String(m)))));

// Chromium of this script's own, reached over its debugging port.
const profile = mkdtempSync(join(tmpdir(), "quillet-chromium-"));
const chrome = spawn(
  chromiumPath,
  ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
   "--disable-component-update", "--disable-sync", "--remote-debugging-port=0", `--user-data-dir=${profile}`, "about:blank"],
  { stdio: ["ignore", "ignore", "pipe"] },
);
let chromeErr = "";
chrome.stderr.on("data", (d) => (chromeErr += d));
const endpoint = (await until("debugging port", () => /DevTools listening on (ws:\S+)/.exec(chromeErr), 30000))[1];

// quillet-connect's own session of the host, printing one line a step.
const connect = spawn(
  env.QUILLET_CONNECT,
  ["--server", env.QUILLET_STACK_SERVER, "--fp", env.QUILLET_STACK_FP, "--code", env.QUILLET_STACK_CODE,
   "--pairing", env.QUILLET_STACK_PAIRING, "--identity", join(work, "connect.key"), "--fetch", join(work, "fetched")],
  { stdio: ["ignore", "pipe", "ignore"] },
);
let connectOut = "";
connect.stdout.on("data", (d) => (connectOut += d));
const connectLines = (kind) =>
  connectOut
    .split("\n")
    .filter((l) => l.startsWith(`${kind} `))
    .map((l) => JSON.parse(l.slice(kind.length + 1)));

let browser = await chromium.connectOverCDP(endpoint);
let page = null;
const attach = async () => {
  browser = await chromium.connectOverCDP(endpoint);
  page = browser.contexts()[0].pages().find((p) => p.url().startsWith(env.QUILLET_STACK_PAGE));
};
const session = (body) => page.evaluate((b) => new Function("s", b)(window.__QUILLET_PAGE__.store.get().sessions[0]), body);

let status = 0;
try {
  const context = browser.contexts()[0];
  await installFakeShell(context, {
    lang: "en",
    answer: (cmd) => (cmd === "console_url" ? readFileSync(env.QUILLET_STACK_URL_FILE, "utf8").trim() : null),
  });
  page = await context.newPage();
  page.on("pageerror", (e) => console.error(`page: ${e}`));
  await page.goto(env.QUILLET_STACK_PAGE);
  await until("console connection", () => page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.status.state === "connected"));
  await page.evaluate(
    ([code, pairing]) =>
      window.__QUILLET_PAGE__.openSession(code, { fps: 5, bitrateKbps: 500, maxShort: 360, adaptive: true, codec: "h264" }, { pairing }),
    [env.QUILLET_STACK_CODE, env.QUILLET_STACK_PAIRING],
  );
  await until("live page session", () => session("return s?.state === 'live'"));
  await until("quillet-connect session", () => connectLines("event").some((e) => e.type === "hello"));
  // No pickers: the page reads the file into memory and hands the browser
  // a blob, which is caught here instead of being written out; the page
  // reports when, and what, to this script.
  await page.evaluate((port) => {
    window.showSaveFilePicker = undefined;
    window.showDirectoryPicker = undefined;
    const socket = new WebSocket(`ws://127.0.0.1:${port}`);
    const blobs = new Map();
    const makeUrl = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
      const url = makeUrl(blob);
      blobs.set(url, blob);
      return url;
    };
    const click = HTMLAnchorElement.prototype.click;
    HTMLAnchorElement.prototype.click = function () {
      const blob = this.download ? blobs.get(this.href) : undefined;
      if (!blob) return click.call(this);
      const ms = performance.now() - window.__downloadStart;
      void blob.arrayBuffer().then(async (bytes) => {
        const digest = await crypto.subtle.digest("SHA-256", bytes);
        const hex = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
        const s = window.__QUILLET_PAGE__.store.get().sessions[0];
        socket.send(JSON.stringify({ ms, name: this.download, size: bytes.byteLength, sha: hex, direct: s.stats.direct }));
      });
    };
    // A failure shows as the page's notice instead.
    setInterval(() => {
      const notice = window.__QUILLET_PAGE__.store.get().sessions[0]?.notice;
      if (notice?.kind === "fileError" && !window.__reportedFailure) {
        window.__reportedFailure = true;
        socket.send(JSON.stringify({ failed: notice }));
      }
    }, 200);
  }, reports.address().port);
  console.log(`start: ${load()}`);

  const results = [];
  let clip = -1;
  for (let i = 0; i < rounds; i++) {
    const detached = i < DETACHED_ROUNDS;
    const r = await fetch(`${env.QUILLET_STACK}/clipboard/files?path=${encodeURIComponent(join(work, `copy-${i}`, "big.bin"))}`, { method: "POST" });
    if (!r.ok) throw new Error(`/clipboard/files: ${r.status} ${await r.text()}`);
    // quillet-connect first, alone.
    const fetched = await until("quillet-connect's copy", () => connectLines("fetched")[i], 300000);
    if (fetched.bytes !== SIZE) throw new Error(`quillet-connect copied ${fetched.bytes} bytes`);
    if (sha(readFileSync(join(work, "fetched", "big.bin"))) !== wanted) throw new Error("quillet-connect's copy differs");
    rmSync(join(work, "fetched", "big.bin"));  // it copies only into a free name
    // Then the page, from its files bar: the click a second after Playwright has let go.
    clip = await until("the page's files bar", () =>
      session(`return s.remoteFiles !== null && s.remoteFiles.clip !== ${clip} && document.querySelector('.files-bar button.primary') ? s.remoteFiles.clip : null`),
    );
    const reportsBefore = reported.length;
    await page.evaluate((delay) => {
      setTimeout(() => {
        window.__downloadStart = performance.now();
        document.querySelector(".files-bar button.primary").click();
      }, delay);
    }, detached ? 1000 : 0);
    if (detached) await browser.close();
    const report = await until("the page's download", () => reported[reportsBefore], 300000);
    if (detached) await attach();
    if (report.failed) throw new Error(`the page's download failed: ${JSON.stringify(report.failed)}`);
    if (report.size !== SIZE || report.sha !== wanted) throw new Error(`the page saved ${report.size} other bytes`);
    const seconds = report.ms / 1000;
    results.push({ detached, page: mbps(SIZE, seconds), connect: mbps(fetched.bytes, fetched.seconds) });
    console.log(`round ${i + 1}${detached ? "" : " (Playwright attached)"}: quillet-connect --fetch ${fetched.seconds.toFixed(2)} s, ` +
                `${mbps(fetched.bytes, fetched.seconds).toFixed(1)} MB/s (${fetched.direct ? "direct" : "relay"}); the page in memory ` +
                `${seconds.toFixed(2)} s, ${mbps(SIZE, seconds).toFixed(1)} MB/s (${report.direct ? "direct" : "relay"}); ${load()}`);
  }
  const free = results.filter((r) => r.detached);
  const pageRate = median(free.map((r) => r.page));
  const reference = median(free.map((r) => r.connect));
  console.log(`64 MiB, median of ${free.length}: the console page on its in-memory road ${pageRate.toFixed(1)} MB/s, ` +
              `quillet-connect --fetch ${reference.toFixed(1)} MB/s (the reference)`);
  console.log(`page / quillet-connect: ${(pageRate / reference).toFixed(2)} (aim: at least 0.5); with Playwright attached ` +
              `${(results.at(-1).page / results.at(-1).connect).toFixed(2)}`);
  console.log(`end: ${load()}`);
} catch (e) {
  console.error(`download benchmark: ${e.message ?? e}`);
  status = 1;
} finally {
  connect.kill("SIGINT");
  await new Promise((r) => (connect.exitCode !== null ? r() : connect.once("exit", r)));
  await browser.close().catch(() => {});
  chrome.kill();
  await new Promise((r) => (chrome.exitCode !== null ? r() : chrome.once("exit", r)));
  reports.close();
  // Chromium's helpers may still be writing into the profile for a moment.
  try {
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.error(`the browser's profile stays in ${profile}: ${e.message}`);
  }
  rmSync(work, { recursive: true, force: true });
}
process.exit(status);

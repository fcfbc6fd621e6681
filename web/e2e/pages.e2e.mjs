// The embedded pages in headless Chromium under the release policy: the host
// window's code, the console window's title, and what the policy allows.
//   node e2e/pages.e2e.mjs ASSET_DUMP ASSET_SERVER_PY
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { WebSocketServer } from "ws";
import { expectEqual, launchBrowser, runChecks, startPageServer, until, watchPage } from "./browser.mjs";
import { installFakeShell } from "./shell-fake.mjs";

const [assetDump, assetServer] = process.argv.slice(2);
const pages = mkdtempSync(join(tmpdir(), "quillet-pages-"));
execFileSync(assetDump, [pages]);
const server = await startPageServer("/usr/bin/python3", [assetServer, pages]);

// No console runs behind these pages: the console client's address request
// fails, and it keeps trying quietly.
const noConsole = (cmd) => {
  if (cmd === "console_url") throw { err: { kind: "failed", detail: "no console here" } };
  return null;
};

async function withPage(options, body) {
  const browser = await launchBrowser();
  try {
    const shell = await installFakeShell(browser.context, options);
    const page = await browser.context.newPage();
    const seen = await watchPage(page);
    await page.goto(server.url);
    await body(page, shell, seen);
  } finally {
    await browser.close();
  }
}


const code = (page) => page.locator(".host-home strong").textContent();

const status = await runChecks([
  [
    "the host window shows the code, follows its changes and copies it",
    () =>
      withPage({ lang: "zh", host: true, answer: (cmd) => (cmd === "host_status" ? { code: 7 } : null) }, async (page, shell) => {
        await page.locator(".host-home strong", { hasText: "000 007" }).waitFor();
        await until("the page to listen", () => shell.listening.includes("host-status"));
        await shell.emit(page, "host-status", { code: 123456 });
        await page.locator(".host-home strong", { hasText: "123 456" }).waitFor();
        await shell.emit(page, "host-status", { code: null });
        await page.locator(".host-home strong", { hasText: "··· ···" }).waitFor();
        expectEqual(await code(page), "··· ···", "code");
        await page.getByRole("button", { name: "复制" }).click();
        await until("the copy command", () => shell.calls.some(([c]) => c === "host_action"));
        expectEqual(shell.calls.find(([c]) => c === "host_action")[1], { id: "copy_code" }, "copy arguments");
        expectEqual(await page.title(), "Quillet 控制台", "title");
        expectEqual(await page.evaluate(() => document.documentElement.lang), "zh-CN", "lang");
      }),
  ],
  [
    "the console window in English, with no error and no policy violation",
    () =>
      withPage({ lang: "en", answer: noConsole }, async (page, _shell, seen) => {
        await page.locator("#root .app").waitFor({ state: "attached" });
        expectEqual(await page.title(), "Quillet Console", "title");
        expectEqual(await page.evaluate(() => document.documentElement.lang), "en", "lang");
        expectEqual(await page.evaluate(() => document.documentElement.classList.contains("os-linux")), true, "os class");
        // The page icon is served too.
        const icon = await page.evaluate(async () => (await fetch("./icon.png")).status);
        expectEqual(icon, 200, "icon");
        expectEqual(seen.errors, [], "console errors");
        expectEqual(seen.violations, [], "policy violations");
      }),
  ],
  [
    "the policy blocks inline scripts and other hosts, and allows blob workers and loopback sockets",
    () =>
      withPage({ lang: "en", answer: noConsole }, async (page, _shell, seen) => {
        const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
        await new Promise((r) => wss.once("listening", r));
        const port = wss.address().port;
        try {
          const inline = await page.evaluate(async () => {
            const s = document.createElement("script");
            s.textContent = "window.__inlineRan = true";
            document.body.append(s);
            await new Promise((r) => setTimeout(r, 50));
            return window.__inlineRan === true;
          });
          expectEqual(inline, false, "inline script ran");
          await until("the inline script's violation", () => seen.violations.some((v) => v.startsWith("script-src-elem inline")));

          const fromWorker = await page.evaluate(
            () =>
              new Promise((resolve, reject) => {
                const url = URL.createObjectURL(new Blob(["postMessage(6 * 7)"], { type: "text/javascript" }));
                const w = new Worker(url);
                w.onmessage = (e) => resolve(e.data);
                w.onerror = () => reject(new Error("the blob worker failed"));
              }),
          );
          expectEqual(fromWorker, 42, "blob worker");

          const socket = (url) =>
            page.evaluate(
              (u) =>
                new Promise((resolve) => {
                  try {
                    const ws = new WebSocket(u);
                    ws.onopen = () => (ws.close(), resolve("open"));
                    ws.onerror = () => resolve("error");
                  } catch (e) {
                    resolve(`thrown ${e.name}`);
                  }
                }),
              url,
            );
          expectEqual(await socket(`ws://127.0.0.1:${port}/`), "open", "loopback socket");
          const blocked = await socket(`ws://localhost:${port}/`);
          if (blocked === "open") throw new Error("ws://localhost was allowed");
          const other = await page.evaluate(() =>
            fetch("http://127.0.0.2:9/").then(
              () => "fetched",
              () => "refused",
            ),
          );
          expectEqual(other, "refused", "http://127.0.0.2");
          await until("both connect-src violations", () =>
            seen.violations.filter((v) => v.startsWith("connect-src")).length >= 2,
          );
          const connect = seen.violations.filter((v) => v.startsWith("connect-src")).sort();
          expectEqual(connect.length, 2, "connect-src violations");
          if (!connect[0].includes("127.0.0.2") || !connect[1].includes("localhost")) {
            throw new Error(`violations ${JSON.stringify(connect)}`);
          }
        } finally {
          wss.close();
        }
      }),
  ],
]);

server.stop();
rmSync(pages, { recursive: true, force: true });
process.exit(status);

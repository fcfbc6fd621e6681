// Headless Chromium for the browser tests: Debian's /usr/bin/chromium through
// playwright-core, with a fresh profile each time. No test downloads a browser.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const chromiumPath = "/usr/bin/chromium";

/**
 * A browser context of its own; `close()` ends it and removes its profile.
 * `options` go to playwright's context (a viewport, for instance); `window`
 * shows the browser on the display instead of running it headless; `args`
 * are further command-line switches.
 */
export async function launchBrowser(options = {}, { window = false, args = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "quillet-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    ...options,
    executablePath: chromiumPath,
    headless: !window,
    args: [
      ...(window ? [] : ["--headless"]),
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...args,
    ],
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Collects a page's console errors and policy violations. */
export async function watchPage(page) {
  const seen = { errors: [], violations: [] };
  page.on("console", (m) => {
    if (m.type() === "error") seen.errors.push(m.text());
  });
  page.on("pageerror", (e) => seen.errors.push(String(e)));
  // The workers' warnings go to the test's output: a failure on another
  // machine then says what the decoder or a painter met.
  page.on("worker", (w) =>
    w.on("console", (m) => {
      if (m.type() === "warning" || m.type() === "error") console.log(`worker ${m.type()}: ${m.text()}`);
    }),
  );
  await page.exposeBinding("__quilletViolation", (_s, v) => seen.violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__quilletViolation(`${e.effectiveDirective} ${e.blockedURI}`),
    );
  });
  return seen;
}

/**
 * Starts a program that prints "page http://…/" when it serves, and gives
 * its address; `stop()` ends it.
 */
export async function startPageServer(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "inherit"] });
  // Whatever way the test ends, the server goes with it.
  process.on("exit", () => child.kill("SIGTERM"));
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${command} printed no page address`)), 15000);
    lines.on("line", (line) => {
      const m = /^page (http:\/\/\S+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`${command} ended with ${code}`)));
  });
  return {
    url,
    stop() {
      child.kill("SIGTERM");
    },
  };
}

/** Runs named checks in order and prints the closing count; the exit status. */
export async function runChecks(checks) {
  let passed = 0, failed = 0;
  for (const [name, check] of checks) {
    try {
      await check();
      passed++;
      console.log(`ok ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAILED ${name}: ${e?.stack ?? e}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

export function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual), b = JSON.stringify(expected);
  if (a !== b) throw new Error(`${what}: ${a}, expected ${b}`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns something truthy, which it returns.
// Generous by default: a loaded machine may take long to start Chromium.
export async function until(what, probe, limit = 30000, every = 50) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

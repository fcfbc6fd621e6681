// The console page for scripts/run: opens quillet-console's page in Chromium
// with the tests' fake shell (a plain browser tab gets no console address),
// shows all displays and prints a line a second from the page. With --window
// it stays on the display for the user, who types the code into the form,
// until stopped;
// without, it runs headless once: it writes a screenshot when the picture is
// live, prints one line; with --privacy-shot it then switches the host's
// privacy mode on, writes a second screenshot with a line of its own once the
// host's virtual display alone is drawn, and switches it off again; with
// --popout-shot it then sets 720p and "high" enhancement, pops display 2 out
// into a window of its own and writes that window's picture with a line of
// its own; with --download DIR it first waits for the files bar of the
// folder copied on the host's display and downloads it with the browser's
// pickers taken away, as one ZIP saved into DIR under the page's own name;
// then it ends. The headless lines give the page's own round trip
// as the median of 20 pings taken then, the session's as its last statistics
// gave it, and their sum.
//   node e2e/console-view.mjs --page URL --url-file FILE --code CODE
//        [--pairing CODE] [--window] [--shot FILE] [--privacy-shot FILE] [--popout-shot FILE] [--download DIR]
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";
import { launchBrowser } from "./browser.mjs";
import { installFakeShell } from "./shell-fake.mjs";

const { values: o } = parseArgs({
  options: {
    page: { type: "string" },
    "url-file": { type: "string" },
    code: { type: "string" },
    pairing: { type: "string" },
    window: { type: "boolean", default: false },
    shot: { type: "string" },
    "privacy-shot": { type: "string" },
    "popout-shot": { type: "string" },
    download: { type: "string" },
  },
});
if (!o.page || !o["url-file"] || !o.code) {
  console.error(
    "usage: console-view.mjs --page URL --url-file FILE --code CODE [--pairing CODE] [--window] [--shot FILE] [--privacy-shot FILE]" +
      " [--popout-shot FILE] [--download DIR]",
  );
  process.exit(2);
}

// The session's sound plays, muted and without a sound server: a browser
// playing into the server the host captures would send the host its own sound.
const env = { ...process.env };
delete env.PULSE_SERVER;
const view = o.window ? { viewport: null } : { viewport: { width: 1920, height: 1080 }, deviceScaleFactor: 1 };
const browser = await launchBrowser({ ...view, env, acceptDownloads: Boolean(o.download) }, {
  window: o.window,
  args: ["--mute-audio", "--autoplay-policy=no-user-gesture-required"],
});
let ending = false;
let page = null;
const end = async (status) => {
  if (ending) return;
  ending = true;
  // The session ends with the host before the page goes.
  await page
    ?.evaluate(() => {
      const store = window.__QUILLET_PAGE__.store;
      for (const s of store.get().sessions) store.remove(s.id);
    })
    .catch(() => {});
  await new Promise((r) => setTimeout(r, 300));
  await browser.close();
  process.exit(status);
};
process.on("SIGINT", () => void end(0));
process.on("SIGTERM", () => void end(0));

await installFakeShell(browser.context, {
  lang: "en",
  // Read on every call: the address changes when quillet-console restarts.
  answer: (cmd) => (cmd === "console_url" ? readFileSync(o["url-file"], "utf8").trim() : null),
});
page = browser.context.pages()[0] ?? (await browser.context.newPage());
page.on("pageerror", (e) => console.error(`console page: ${e}`));
await page.goto(o.page);
// The relay is reached first: a connect before it fails at once.
for (let i = 0; !(await page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.status.state === "connected")); i++) {
  if (i === 300) {
    console.log("console: quillet-console didn't reach the relay within 30 s");
    await end(1);
  }
  await new Promise((r) => setTimeout(r, 100));
}
// The session's own round trip as its statistics give it: the client adds
// the page's smoothed one before the toolbar sees it.
await page.evaluate(() => {
  const worker = window.__QUILLET_PAGE__.consoleClient.worker;
  const handle = worker.onmessage;
  worker.onmessage = (ev) => {
    const m = ev.data;
    if (m?.t === "text" && m.text.includes('"stats"')) {
      try {
        const e = JSON.parse(m.text).event;
        if (e?.type === "stats") window.__sessionRttMs = typeof e.rttMs === "number" ? e.rttMs : null;
      } catch {
        // a text that is not JSON: the client drops it too
      }
    }
    handle.call(worker, ev);
  };
});
// In a window the user connects by typing the code into the form.
if (o.window) console.log(`console: type ${o.code}${o.pairing ? ` and the pairing code ${o.pairing}` : ""} into the page's form`);
else await page.evaluate(
  ([code, pairing]) =>
    window.__QUILLET_PAGE__.openSession(
      code,
      { fps: 30, bitrateKbps: 4000, maxShort: 1080, adaptive: true, codec: "h264" },
      pairing ? { pairing } : {},
    ),
  [o.code, o.pairing ?? ""],
);

async function writeShot(p, file) {
  writeFileSync(`${file}.part`, await p.screenshot());
  renameSync(`${file}.part`, file);
}

/** 720p, "high", display 2 in its own window: that window's picture, and the line. */
async function popOut(file) {
  // After privacy mode the host's displays come back first.
  for (let i = 0; !(await page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions[0].canPopOut(1))); i++) {
    if (i === 300) throw new Error("display 2 can't pop out within 30 s");
    await new Promise((r) => setTimeout(r, 100));
  }
  const opened = page.waitForEvent("popup", { timeout: 10000 });
  const popped = await page.evaluate(() => {
    const { store } = window.__QUILLET_PAGE__;
    const s = store.get().sessions[0];
    s.updateSettings({ ...s.settings, maxShort: 720 });
    store.setEnhance("high");
    return s.popOut(1);
  });
  if (!popped) throw new Error("the session can't pop display 2 out");
  const popup = await opened;
  for (let i = 0; ; i++) {
    const ready = await page.evaluate(() => {
      const s = window.__QUILLET_PAGE__.store.get().sessions[0];
      const p = s.picture;
      const small = p.frames.slice(0, 2).every((f) => f.w === 1280 && f.h === 720);
      return small && s.popoutWindows().length === 1 && s.stats.fps > 0;
    });
    if (ready) break;
    if (i === 300) throw new Error("display 2 wasn't drawn in its window within 30 s");
    await new Promise((r) => setTimeout(r, 100));
  }
  await new Promise((r) => setTimeout(r, 3000));
  await writeShot(popup, file);
  const { line } = await status(LINE_PINGS);
  const [head, ...rest] = line.split(" · ");
  return [head, rest[0], "enhance high", "display 2 in its own window", ...rest.slice(1)].join(" · ");
}

/** Pings for the page's own round trip in a headless line. */
const LINE_PINGS = 20;

/**
 * The page's session in one line, and whether its pictures are decoded. With
 * `pings`, the page's own round trip is the median of that many pings to
 * quillet-console, 100 ms apart: the toolbar smooths one ping every 2 s from
 * the page's start, so seconds after the picture came it still carries the
 * pings that waited while the page loaded its decoders and painters, and a
 * single slow ping on a busy machine moves it by a third of its delay.
 */
const status = (pings = 0) =>
  page.evaluate(async (pings) => {
    const client = window.__QUILLET_PAGE__.consoleClient;
    const s = window.__QUILLET_PAGE__.store.get().sessions[0];
    if (!s) return { line: "console connecting", drawn: false };
    let own = client.rtt;
    if (pings > 0 && s.state === "live") {
      const taken = [];
      for (let i = 0; i < pings; i++) {
        await new Promise((r) => setTimeout(r, 100));
        const start = performance.now();
        try {
          await client.call("ping");
        } catch {
          continue;
        }
        taken.push(performance.now() - start);
      }
      taken.sort((a, b) => a - b);
      if (taken.length > 0) own = taken[taken.length >> 1];
    }
    const p = s.picture;
    const sizes = p.shown.slice(0, p.streamCount).map((_, i) => `${p.frames[i]?.w ?? 0}x${p.frames[i]?.h ?? 0}`);
    // The toolbar's round trip is the session's plus the page's own ping to
    // quillet-console; both shown, the page's apart.
    const session = s.stats.rttMs === null ? null : (window.__sessionRttMs ?? null);
    const rtt =
      session === null
        ? "—"
        : own === null
          ? session.toFixed(1)
          : `${(session + own).toFixed(1)} (the session's ${session.toFixed(1)}, the page's ${own.toFixed(1)})`;
    // The sound player's last statistics: buffered and target delay.
    const sound = s.env?.audio?.stats ?? null;
    const privacy = s.privacyState === "on" ? "privacy on · " : "";
    const line =
      s.state === "live"
        ? `console live · ${privacy}${sizes.length} display${sizes.length === 1 ? "" : "s"} ${sizes.join(" ")} · ` +
          `${Math.round(s.stats.fps)} fps · rtt ${rtt} ms · decode ${s.decodeMs.toFixed(1)} ms` +
          (sound ? ` · sound ${Math.round(sound.bufferedMs)}/${Math.round(sound.targetMs)} ms, ${sound.underruns} underruns` : "")
        : `console ${s.state}`;
    if (s.state === "live" && !p.allDisplays && p.canShowAll()) p.setAllDisplays(true);
    const pictured = s.state === "live" && p.frames.slice(0, p.streamCount).every((f) => f.w > 16);
    const drawn = pictured && s.stats.fps > 0;
    return { line, drawn, pictured, privacy: s.privacyState, displays: p.displays.map((d) => d.name) };
  }, pings);

/**
 * The host's copied folder from its files bar, saved as one ZIP into `dir`
 * (the pickers taken away, so the page builds the archive in memory): the
 * line to print, or why it failed.
 */
async function download(dir) {
  const session = (body) =>
    page.evaluate((b) => new Function("s", b)(window.__QUILLET_PAGE__.store.get().sessions[0]), body);
  for (let i = 0; !(await session("return s?.remoteFiles != null && document.querySelector('.files-bar button.primary') !== null")); i++) {
    if (i === 600) throw new Error("no files bar within a minute of the host's copy");
    await new Promise((r) => setTimeout(r, 100));
  }
  await page.evaluate(() => {
    window.showSaveFilePicker = undefined;
    window.showDirectoryPicker = undefined;
  });
  const started = Date.now();
  const saving = page.waitForEvent("download", { timeout: 600000 });
  await page.click(".files-bar button.primary");
  // A failure shows as the page's file error notice instead of a download.
  let over = false;
  const failed = (async () => {
    while (!over) {
      const notice = await session("return s.notice?.kind === 'fileError' ? s.notice : null").catch(() => null);
      if (notice) throw new Error(`the page's download failed: ${JSON.stringify(notice)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
  })();
  saving.catch(() => {});
  failed.catch(() => {});
  const saved = await Promise.race([saving, failed]).finally(() => (over = true));
  const seconds = (Date.now() - started) / 1000;
  mkdirSync(dir, { recursive: true });
  const file = join(dir, saved.suggestedFilename());
  await saved.saveAs(`${file}.part`);
  renameSync(`${file}.part`, file);
  return `console: downloaded ${saved.suggestedFilename()} in ${seconds.toFixed(1)} s into ${dir}`;
}

const setPrivacy = (on) => page.evaluate((v) => window.__QUILLET_PAGE__.store.get().sessions[0]?.setPrivacy(v), on);

/**
 * Privacy mode on: a picture once the virtual display alone has been shown for three seconds (a still
 * picture: the host sends frames only when it changes), then off again.
 */
async function privacyShot(file) {
  await setPrivacy(true);
  let now = null;
  for (let drawnFor = 0, waited = 0; drawnFor < 3; waited++) {
    await new Promise((r) => setTimeout(r, 1000));
    now = await status();
    const alone = now.privacy === "on" && now.displays.length === 1 && now.displays[0] === "QUILLET-VIRTUAL";
    drawnFor = alone && now.pictured ? drawnFor + 1 : 0;
    if (waited >= 60) {
      console.log(`${now.line}: privacy mode didn't show the virtual display alone within a minute (${now.privacy})`);
      await setPrivacy(false);
      return 1;
    }
  }
  writeFileSync(`${file}.part`, await page.screenshot());
  renameSync(`${file}.part`, file);
  console.log((await status(LINE_PINGS)).line);
  await setPrivacy(false);
  for (let waited = 0; (await status()).privacy !== "off" && waited < 30; waited++) {
    await new Promise((r) => setTimeout(r, 1000));
  }
  return 0;
}

for (let drawnFor = 0, waited = 0; ; waited++) {
  await new Promise((r) => setTimeout(r, 1000));
  if (ending) break;
  const now = await status().catch(() => ({ line: "console page closed", drawn: false }));
  if (o.window) {
    console.log(now.line);
    continue;
  }
  // Headless: one picture once six seconds of it were drawn (the page's
  // round trip is then measured while the pictures play), then done.
  drawnFor = now.drawn ? drawnFor + 1 : 0;
  if (drawnFor >= 6) {
    if (o.shot) await writeShot(page, o.shot);
    console.log((await status(LINE_PINGS)).line);
    let failed = 0;
    if (o.download) {
      const line = await download(o.download).catch((e) => {
        failed = 1;
        return `console: no download: ${e.message ?? e}`;
      });
      console.log(line);
    }
    if (o["privacy-shot"]) failed = (await privacyShot(o["privacy-shot"])) || failed;
    if (o["popout-shot"]) {
      const line = await popOut(o["popout-shot"]).catch((e) => {
        failed = 1;
        return `console: no display in its own window: ${e.message ?? e}`;
      });
      console.log(line);
    }
    await end(failed);
  }
  if (waited >= 60) {
    console.log(`${now.line}: no picture within a minute`);
    await end(1);
  }
}

// The console page downloads the files copied on the host's display, against
// the real programs: the files bar names the copied folder, and Download
// saves it as a ZIP archive (the browser's pickers taken away) that Python's
// zipfile reads back equal to the host's files, then through a directory
// picker backed by the page's private file system, read back equal too.
//   console_stack.py … --clipboard-peer X_CLIPBOARD_PEER -- node e2e/console-files.e2e.mjs
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expectEqual, launchBrowser, runChecks, until, watchPage } from "./browser.mjs";
import { installFakeShell } from "./shell-fake.mjs";
import { openStackSession } from "./stack-session.mjs";

const env = process.env;
const work = mkdtempSync(join(tmpdir(), "quillet-console-files-"));

// The host's folder: two small pictures, one a level down, and a 5 MiB file
// that takes several reads. Twice, in two places: the host offers a copy of
// the same paths only once.
const files = { "a.jpg": randomBytes(1000), "sub/b.jpg": randomBytes(70000), "big.bin": randomBytes(5 * 1048576 + 123) };
const places = [join(work, "first"), join(work, "second")];
for (const place of places) {
  mkdirSync(join(place, "Photos", "sub"), { recursive: true });
  for (const [name, data] of Object.entries(files)) writeFileSync(join(place, "Photos", name), data);
}
const sha = (data) => createHash("sha256").update(data).digest("hex");
const wanted = Object.fromEntries(Object.entries(files).map(([n, d]) => [`Photos/${n}`, sha(d)]).sort());
const sorted = (o) => Object.fromEntries(Object.entries(o).sort());

const browser = await launchBrowser({ viewport: { width: 1000, height: 700 }, deviceScaleFactor: 1, acceptDownloads: true });
await installFakeShell(browser.context, {
  lang: "en",
  answer: (cmd) => (cmd === "console_url" ? readFileSync(env.QUILLET_STACK_URL_FILE, "utf8").trim() : null),
});
const page = await browser.context.newPage();
const seen = await watchPage(page);
if (env.QUILLET_E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
await page.goto(env.QUILLET_STACK_PAGE);

const session = (body) =>
  page.evaluate((b) => new Function("s", b)(window.__QUILLET_PAGE__.store.get().sessions[0]), body);

async function copyOnTheHost(place) {
  const r = await fetch(`${env.QUILLET_STACK}/clipboard/files?path=${encodeURIComponent(join(place, "Photos"))}`, { method: "POST" });
  if (!r.ok) throw new Error(`/clipboard/files: ${r.status} ${await r.text()}`);
}

// The files bar of a new offer, and its Download button.
async function offeredBar(after) {
  await until("the host's offer", () => session(`return s.remoteFiles !== null && s.remoteFiles.clip !== ${after}`), 60000);
  await until("the files bar naming Photos", () =>
    page.evaluate(() => document.querySelector(".files-bar")?.textContent?.includes("Photos")),
  );
  return session("return s.remoteFiles.clip");
}

// Clicks Download and waits for the download to end; the session's offer is
// gone when it saved, and a failure shows as a notice.
async function download() {
  await page.click(".files-bar button.primary");
  await until("the download's end", () => session("return s.download === null && (s.remoteFiles === null || s.notice?.kind === 'fileError')"), 120000);
  const notice = await session("return s.notice");
  if (notice?.kind === "fileError") throw new Error(`the download failed: ${JSON.stringify(notice)}`);
}

let clip = -1;
const status = await runChecks([
  [
    "a session shows the folder copied on the host with a Download button",
    async () => {
      await openStackSession(page, { fps: 5, bitrateKbps: 500, maxShort: 360, adaptive: true, codec: "h264" });
      await until("the session live", () => session("return s?.state === 'live'"), 60000);
      await copyOnTheHost(places[0]);
      clip = await offeredBar(clip);
      expectEqual(await page.textContent(".files-bar button.primary"), "Download", "the button");
    },
  ],
  [
    "without pickers the folder is saved as Photos.zip holding the host's files",
    async () => {
      await page.evaluate(() => {
        window.showSaveFilePicker = undefined;
        window.showDirectoryPicker = undefined;
      });
      const saving = page.waitForEvent("download", { timeout: 120000 });
      await page.click(".files-bar button.primary");
      let over = false;
      const failed = until("a failure", async () => over || (await session("return s.notice?.kind === 'fileError' && s.notice")), 120000).then((n) => {
        if (!over) throw new Error(`the download failed: ${JSON.stringify(n)}`);
      });
      const saved = await Promise.race([saving, failed]).finally(() => (over = true));
      expectEqual(saved.suggestedFilename(), "Photos.zip", "the archive's name");
      const zip = join(work, "Photos.zip");
      await saved.saveAs(zip);
      // Python's zipfile checks every CRC and gives each entry's digest.
      const read = execFileSync(
        "/usr/bin/python3",
        [
          "-c",
          "import hashlib, json, sys, zipfile\n" +
            "z = zipfile.ZipFile(sys.argv[1])\n" +
            "bad = z.testzip()\n" +
            "print(json.dumps({'bad': bad, 'entries': {i.filename: hashlib.sha256(z.read(i)).hexdigest() for i in z.infolist() if not i.is_dir()}, 'dirs': sorted(i.filename for i in z.infolist() if i.is_dir())}))",
          zip,
        ],
        { encoding: "utf8" },
      );
      const archive = JSON.parse(read);
      expectEqual(archive.bad, null, "a damaged entry");
      expectEqual(sorted(archive.entries), wanted, "the archive's files");
      expectEqual(archive.dirs.includes("Photos/") && archive.dirs.includes("Photos/sub/"), true, `folders ${archive.dirs}`);
      await until("the files bar gone", () => session("return s.remoteFiles === null"));
    },
  ],
  [
    "through a directory picker the files are written into the chosen folder",
    async () => {
      // The page's private file system stands in for the folder a user picks.
      await page.evaluate(() => {
        window.showDirectoryPicker = async () => navigator.storage.getDirectory();
      });
      await copyOnTheHost(places[1]);
      clip = await offeredBar(clip);
      await download();
      const written = await page.evaluate(async (names) => {
        const root = await navigator.storage.getDirectory();
        const out = {};
        for (const name of names) {
          let dir = root;
          const parts = name.split("/");
          for (const p of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(p);
          const file = await (await dir.getFileHandle(parts.at(-1))).getFile();
          const digest = await crypto.subtle.digest("SHA-256", await file.arrayBuffer());
          out[name] = [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
        }
        return out;
      }, Object.keys(wanted));
      expectEqual(sorted(written), wanted, "the written files");
    },
  ],
  ["no page error", async () => expectEqual(seen.errors, [], "errors")],
]);

await browser.close();
rmSync(work, { recursive: true, force: true });
process.exit(status);

// Privacy mode from the console page against the real programs: the host's
// one monitor (x_input_recorder's REC-0, with spare screen area right of it)
// goes black and its keyboard stops reaching the desktop, while the page
// works on the host's virtual display; switched off, everything is back; a
// host killed with privacy on gives the keyboard back at once, and its next
// start clears what is left on the X server.
//   console_stack.py … --recorder x_input_recorder --monitors 1 --screen 3840x1080 --install-root - \
//     -- node e2e/console-privacy.e2e.mjs
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { PNG } from "pngjs";
import { expectEqual, launchBrowser, runChecks, sleep, until, watchPage } from "./browser.mjs";
import { installFakeShell } from "./shell-fake.mjs";
import { openStackSession } from "./stack-session.mjs";

const env = process.env;
const stack = env.QUILLET_STACK;
const hostLog = async () => (await fetch(`${stack}/log/host`)).text();
const recorded = async () =>
  (await (await fetch(`${stack}/log/recorder`)).text()).split("\n").filter(Boolean).map((l) => JSON.parse(l));
const post = async (path) => {
  const r = await fetch(`${stack}${path}`, { method: "POST" });
  if (!r.ok) throw new Error(`${path}: ${await r.text()}`);
  return r.text();
};
const pixels = async (x, y, w, h) => (await fetch(`${stack}/pixels?x=${x}&y=${y}&w=${w}&h=${h}`)).json();

// x_input_recorder's picture of area `area` (the spare area is area 1 here).
const colours = [0x3060c0, 0xc06030, 0x30c060, 0xc03090, 0x909030];
function pictureRgb(area, x, y) {
  const base = colours[area % 5];
  const light = ((Math.floor(x / 64) + Math.floor(y / 64)) % 2 === 0 ? 0 : 48) + Math.floor((x % 256) / 8);
  return [16, 8, 0].map((shift) => Math.min(255, ((base >> shift) & 0xff) + light));
}

// As wide as the display, and taller: the picture shows at its own size.
const browser = await launchBrowser({ viewport: { width: 1920, height: 1300 }, deviceScaleFactor: 1 });
await installFakeShell(browser.context, {
  lang: "en",
  answer: (cmd) => (cmd === "console_url" ? readFileSync(env.QUILLET_STACK_URL_FILE, "utf8").trim() : null),
});
const page = await browser.context.newPage();
const seen = await watchPage(page);
await page.goto(env.QUILLET_STACK_PAGE);

const session = (body) =>
  page.evaluate((b) => new Function("s", b)(window.__QUILLET_PAGE__.store.get().sessions[0]), body);
const privacyState = () => session("return s?.privacyState ?? null");

async function openMenu() {
  await page.locator("button.tool[title^='Privacy screen']").click();
  await page.getByRole("switch", { name: "Privacy screen" }).waitFor();
}
async function closeMenu() {
  await page.keyboard.press("Escape");
  await until("the menu closed", async () => (await page.locator(".popover").count()) === 0);
}
async function menuLine() {
  return page.locator(".menu-switch .menu-hint").first().textContent();
}
async function canvasBox() {
  return until("the picture's canvas", () =>
    page.evaluate(() => {
      const c = [...window.__QUILLET_PAGE__.store.get().sessions[0].picture.canvases].find((x) => x.style.display !== "none");
      const r = c?.getBoundingClientRect();
      return r && r.width > 0 && { x: Math.round(r.x), y: Math.round(r.y), w: r.width, h: r.height };
    }),
  );
}
/** Types a key on the page, over the picture; true once the recorder saw it from XTest. */
async function pageKey(seenBefore) {
  const box = await canvasBox();
  await page.mouse.click(box.x + box.w / 2, box.y + box.h / 2);
  await page.keyboard.press("KeyQ");
  await until("the page's key on the host", async () =>
    (await recorded()).filter((e) => e.type === "key" && e.down && e.text === "q" && e.injected).length > seenBefore,
  );
}
// Keycode 38 is "a" on Xvfb's keyboard.
const localKeys = async () => (await recorded()).filter((e) => e.type === "key" && e.down && e.keycode === 38 && !e.injected).length;
async function localKeyArrives(before) {
  await post("/recorder/key?code=38");
  await until("the local key on the host", async () => (await localKeys()) > before);
}
async function localKeyMissed(before) {
  await post("/recorder/key?code=38");
  await sleep(1000);
  expectEqual(await localKeys(), before, "local keys that reached the desktop");
}
const lines = (log, text) => log.split("\n").filter((l) => l.includes(text)).length;
const monitors = () => execFileSync("xrandr", ["--listmonitors", "-display", env.QUILLET_STACK_DISPLAY], { encoding: "utf8" });
const rootProperty = (name) =>
  execFileSync("xprop", ["-root", "-display", env.QUILLET_STACK_DISPLAY, name], { encoding: "utf8" });

const status = await runChecks([
  [
    "a session; the menu says off",
    async () => {
      await openStackSession(page, { fps: 15, bitrateKbps: 8000, maxShort: 1080, adaptive: false, codec: "h264" });
      await until("the session live", () => session("return s?.state === 'live'"));
      await until("the privacy state", async () => (await privacyState()) === "off");
      await openMenu();
      expectEqual(await menuLine(), "Blanks the remote screen and blocks its keyboard and mouse while you work", "the line");
      await closeMenu();
    },
  ],
  [
    "switched on: the virtual display alone, REC-0 black, local keys shut out",
    async () => {
      const before = await localKeys();
      await openMenu();
      await page.getByRole("switch", { name: "Privacy screen" }).click();
      await until("privacy on", async () => (await privacyState()) === "on");
      expectEqual(await menuLine(), "The remote screen is blank and its input blocked", "the line");
      await closeMenu();
      const log = await hostLog();
      for (const text of [
        "enabling the virtual display",
        "privacy mode: only the virtual display stays on the desktop",
        "blocking the local keyboard and mouse",
        "privacy mode is on",
      ]) {
        if (!log.includes(text)) throw new Error(`the host didn't log ${JSON.stringify(text)}`);
      }
      const displays = await until("one display", async () => {
        const d = await session("return s.displays.map((d) => [d.name, d.width, d.height])");
        return d.length === 1 && d;
      });
      expectEqual(displays, [["QUILLET-VIRTUAL", 1920, 1080]], "the displays");
      const rec0 = await pixels(0, 0, 1920, 1080);
      expectEqual(rec0.max, 0, "REC-0's brightest channel");

      // The page shows the spare area's picture.
      const box = await canvasBox();
      await sleep(1500);
      const shot = PNG.sync.read(await page.screenshot());
      let se = 0, n = 0;
      for (let y = 0; y < 1080; y += 2) {
        for (let x = 0; x < 1920; x += 2) {
          const sx = box.x + Math.floor((x * box.w) / 1920), sy = box.y + Math.floor((y * box.h) / 1080);
          const want = pictureRgb(1, x, y);
          const at = (sy * shot.width + sx) * 4;
          for (let c = 0; c < 3; c++) {
            const d = shot.data[at + c] - want[c];
            se += d * d;
            n++;
          }
        }
      }
      const db = se === 0 ? 99 : 10 * Math.log10((255 * 255) / (se / n));
      console.log(`the virtual display in the page: ${db.toFixed(1)} dB (canvas ${box.w}x${box.h})`);
      if (!(db >= 30)) throw new Error(`the page's picture is ${db.toFixed(1)} dB from the spare area's`);

      await pageKey(0);
      await localKeyMissed(before);
    },
  ],
  [
    "switched off: the virtual display goes, REC-0 and the local keyboard are back",
    async () => {
      const before = await localKeys();
      await openMenu();
      await page.getByRole("switch", { name: "Privacy screen" }).click();
      await closeMenu();
      await until("the local displays restored", async () => lines(await hostLog(), "restoring the local displays") === 1);
      const log = await hostLog();
      if (!(log.indexOf("disabling the virtual display") < log.indexOf("restoring the local displays"))) {
        throw new Error("the local displays came back before the virtual display went");
      }
      await until("REC-0 shown", async () => (await pixels(0, 0, 1920, 1080)).max > 0);
      await localKeyArrives(before);
    },
  ],
  [
    "on again, then the host killed: the keyboard is back at once, and the next start clears the rest",
    async () => {
      await openMenu();
      await page.getByRole("switch", { name: "Privacy screen" }).click();
      await closeMenu();
      await until("privacy on", async () => (await privacyState()) === "on");
      await post("/host/kill");
      await localKeyArrives(await localKeys());
      if (!monitors().includes("QUILLET-VIRTUAL")) throw new Error("the killed host's monitor is already gone");
      await post("/host/start");
      await until("the repair", async () => {
        const log = await hostLog();
        return (
          log.includes("the virtual display was left enabled, disabling it") &&
          log.includes("the local displays were left off by privacy mode, restoring them")
        );
      });
      await until("no monitor of ours", async () => !monitors().includes("QUILLET-VIRTUAL"));
      for (const name of ["_QUILLET_PRIVACY", "_QUILLET_VIRTUAL_DISPLAY"]) {
        const shown = rootProperty(name);
        if (!shown.includes("not found") && !shown.includes("no such atom")) throw new Error(`${name} is still there: ${shown}`);
      }
    },
  ],
  ["no page error", async () => expectEqual(seen.errors, [], "errors")],
]);

await browser.close();
process.exit(status);

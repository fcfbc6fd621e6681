// The console is used as a person would: the saved device is listed, the
// host's code is typed into the form, the pairing code when the host asks,
// and the picture's pointer, clicks, wheel and keys reach the host's X
// display (x_input_recorder's two monitors); then the session's toolbar: its
// figures, the display menu, a key combination from the keys menu, the
// page's language from the settings menu and the disconnect that brings back
// the form; the title bar's server indicator shows the relay.
//   console_stack.py … --size 1920x1080 --recorder x_input_recorder --monitors 2 -- node e2e/console-input.e2e.mjs
import { readFileSync } from "node:fs";
import { expectEqual, launchBrowser, runChecks, sleep, until, watchPage } from "./browser.mjs";
import { installFakeShell } from "./shell-fake.mjs";

const env = process.env;
const [W, H] = (env.QUILLET_STACK_SIZE ?? "1920x1080").split("x").map(Number);
const saved = {
  code: "987654", alias: "Lab", name: "lab-pc", os: "Linux", resume: null, lastUsed: Date.now() - 3600_000,
  quality: null, mouse: null, swapCtrlCommand: false, hostKey: null,
};
const saves = [];

const browser = await launchBrowser({ viewport: { width: W / 2, height: H / 2 }, deviceScaleFactor: 1 });
const shell = await installFakeShell(browser.context, {
  lang: "en",
  answer: (cmd, args) => {
    if (cmd === "console_url") return readFileSync(env.QUILLET_STACK_URL_FILE, "utf8").trim();
    if (cmd === "devices_load") return [saved];
    if (cmd === "devices_save") saves.push(args.devices);
    // No pointer warp here: the edges scroll by time.
    if (cmd === "warp_pointer") throw { err: "unsupported" };
    return null;
  },
});
const page = await browser.context.newPage();
const seen = await watchPage(page);
await page.goto(env.QUILLET_STACK_PAGE);

const recorded = async () =>
  (await (await fetch(`${env.QUILLET_STACK}/log/recorder`)).text()).split("\n").filter(Boolean).map((l) => JSON.parse(l));
const state = () => page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions[0]?.state ?? null);
const near = (e, x, y) => Math.abs(e.x - x) <= 2 && Math.abs(e.y - y) <= 2;

const result = await runChecks([
  [
    "the saved device is listed",
    async () => {
      await page.getByText("Lab", { exact: true }).waitFor();
    },
  ],
  [
    "the server indicator is connected and its panel shows the relay's address",
    async () => {
      await page.locator(".server-ind.connected").click({ timeout: 30000 });
      expectEqual(await page.locator(".server-panel .server-address").textContent(), env.QUILLET_STACK_SERVER, "the address");
      await page.keyboard.press("Escape");
      await until("the panel closed", async () => (await page.locator(".popover").count()) === 0);
    },
  ],
  [
    "the code typed into the form, then the pairing code the host asks for, opens a session tab",
    async () => {
      await until("the relay", () => page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.status.state === "connected"));
      await page.getByLabel("Digit 1").click();
      await page.keyboard.type(env.QUILLET_STACK_CODE);
      await page.getByRole("button", { name: "Connect", exact: true }).click();
      const pairing = page.getByPlaceholder("000 000");
      await pairing.waitFor();
      await until("the pairing field's focus", () => pairing.evaluate((el) => el === document.activeElement));
      await page.keyboard.type(env.QUILLET_STACK_PAIRING);
      await page.keyboard.press("Enter");
      await until("a live session", async () => (await state()) === "live");
      const stored = await until("the device saved", () => saves.map((l) => l.find((d) => d.code === env.QUILLET_STACK_CODE)).find(Boolean));
      if (!(Array.isArray(stored.resume) && stored.resume.length === 16 && stored.resume.every((n) => typeof n === "number"))) {
        throw new Error(`the saved resume token is ${JSON.stringify(stored.resume)}`);
      }
      expectEqual(saves.at(-1).map((d) => d.code).sort(), [env.QUILLET_STACK_CODE, saved.code].sort(), "the saved codes");
    },
  ],
  [
    "a click at a quarter across and half down presses there on the host",
    async () => {
      const box = await until("the picture's canvas", () =>
        page.evaluate(() => {
          const c = [...window.__QUILLET_PAGE__.store.get().sessions[0].picture.canvases].find((x) => x.style.display !== "none");
          const r = c?.getBoundingClientRect();
          return r && r.width > 0 && { x: r.x, y: r.y, w: r.width, h: r.height };
        }),
      );
      await page.mouse.click(box.x + box.w / 4, box.y + box.h / 2);
      const [hx, hy] = [W / 4, H / 2];
      const events = await until("the click on the host", async () => {
        const es = await recorded();
        return es.filter((e) => e.type === "button").length >= 2 && es;
      });
      const buttons = events.filter((e) => e.type === "button").map((e) => [e.button, e.down, near(e, hx, hy)]);
      expectEqual(buttons, [[1, true, true], [1, false, true]], "the left press and release near the point");
    },
  ],
  [
    "a wheel of 100 pixels down is one step down",
    async () => {
      await page.mouse.wheel(0, 100);
      const events = await until("the wheel on the host", async () => {
        const es = await recorded();
        return es.some((e) => e.type === "button" && e.button === 5) && es;
      });
      await sleep(300);
      const steps = (await recorded()).filter((e) => e.type === "button" && e.button >= 4 && e.down).map((e) => e.button);
      expectEqual(steps, [5], "the wheel buttons");
      void events;
    },
  ],
  [
    "Shift+H and I type Hi",
    async () => {
      await page.keyboard.down("Shift");
      await page.keyboard.press("KeyH");
      await page.keyboard.up("Shift");
      await page.keyboard.press("KeyI");
      await until("Hi on the host", async () => {
        const typed = (await recorded()).filter((e) => e.type === "key" && e.down).map((e) => e.text).join("");
        return typed.endsWith("Hi");
      });
    },
  ],
  [
    "focus leaving the picture leaves nothing held on the host",
    async () => {
      await page.keyboard.down("KeyA");
      await until("a down on the host", async () => (await recorded()).some((e) => e.type === "key" && e.down && e.text === "a"));
      await page.evaluate(() => document.activeElement?.blur());
      await until("nothing held", async () => {
        const held = new Map();
        for (const e of await recorded()) if (e.type !== "motion") held.set(`${e.type}${e.button ?? e.keycode}`, e.down);
        return [...held.values()].every((d) => !d);
      });
      await page.keyboard.up("KeyA");
    },
  ],
  [
    "the toolbar shows the frame rate, bit rate and round trip, and software H.264",
    async () => {
      const figures = await until(
        "the live figures",
        () =>
          page.evaluate(() => {
            const text = (sel) => document.querySelector(`.toolbar ${sel}`)?.textContent ?? "";
            const f = { fps: text(".fps"), rate: text(".rate"), rtt: text(".rtt"), encoder: text(".encoder-tag") };
            window.__lastFigures = JSON.stringify(f);
            // The recorder's screen stands still: once the first pictures'
            // second has passed, frames come only when asked for.
            if (f.fps === "0 fps" && !(Date.now() - (window.__askedKeyframe ?? 0) < 500)) {
              window.__askedKeyframe = Date.now();
              window.__QUILLET_PAGE__.store.get().sessions[0].view.requestKeyframe();
            }
            return /^[1-9]\d* fps$/.test(f.fps) && /^\d+ ms$/.test(f.rtt) && f.encoder && f;
          }),
        60000,
      ).catch(async (e) => {
        throw new Error(`${e.message}: ${await page.evaluate(() => window.__lastFigures)}`);
      });
      if (!/^\d+(\.\d)? [kM]bps$/.test(figures.rate)) throw new Error(`the bit rate reads ${figures.rate}`);
      expectEqual(figures.encoder, "H.264 · Software encoding", "the encoder tag");
    },
  ],
  [
    "the display menu lists two 1920 × 1080 displays, the first primary",
    async () => {
      await page.getByTitle("Switch display").click();
      const rows = await page.locator(".display-menu .menu-item").allTextContents();
      expectEqual(rows, [`Display 1(primary)${W}×${H}`, `Display 2${W}×${H}`], "the rows");
    },
  ],
  [
    "choosing display 2 shows it as the host reports it, and the button says 2",
    async () => {
      await page.locator(".display-menu .menu-item").nth(1).click();
      await until("the host showing display 2", () =>
        page.evaluate(() => {
          const p = window.__QUILLET_PAGE__.store.get().sessions[0].picture;
          return JSON.stringify(p.shown) === "[1]" && p.currentDisplay === 1;
        }),
      );
      await until("the button's number", async () => (await page.getByTitle("Switch display").textContent()) === "Display 2");
    },
  ],
  [
    "the show-all switch shows both displays",
    async () => {
      await page.getByTitle("Switch display").click();
      await page.getByRole("switch", { name: "Show all displays" }).click();
      await until("two canvases", () =>
        page.evaluate(
          () => [...document.querySelectorAll(".stage .remote-canvas")].filter((c) => c.style.display !== "none").length === 2,
        ),
      );
      await page.keyboard.press("Escape");
      await until("the menu closed", async () => (await page.locator(".popover").count()) === 0);
    },
  ],
  [
    "Alt+Tab from the keys menu reaches the host as Alt down, Tab down, Tab up, Alt up",
    async () => {
      const before = (await recorded()).length;
      await page.getByTitle("Keys").click();
      await page.getByRole("menuitemradio", { name: "Alt+Tab" }).click();
      const keys = await until("the keys on the host", async () => {
        const ks = (await recorded()).slice(before).filter((e) => e.type === "key");
        return ks.length >= 4 && ks;
      });
      expectEqual(keys.map((k) => [k.keysym, k.down]), [["Alt_L", true], ["Tab", true], ["Tab", false], ["Alt_L", false]], "the keys");
    },
  ],
  [
    "the settings menu's language switch changes the toolbar's texts at once",
    async () => {
      const toolbar = page.locator(".toolbar");
      await page.locator(".title-btn.settings").click();
      await page.locator(".lang-switch").getByRole("button", { name: "中文" }).click();
      await toolbar.getByTitle("断开连接").waitFor({ timeout: 10000 });
      await page.locator(".lang-switch").getByRole("button", { name: "EN" }).click();
      await toolbar.getByTitle("Disconnect").waitFor({ timeout: 10000 });
      expectEqual(shell.calls.filter(([c]) => c === "set_language").map(([, a]) => a.lang), ["zh", "en"], "the languages set");
      await page.keyboard.press("Escape");
      await until("the menu closed", async () => (await page.locator(".popover").count()) === 0);
    },
  ],
  [
    "the disconnect button brings back the connect form",
    async () => {
      await page.locator(".toolbar").getByTitle("Disconnect").click();
      await page.getByLabel("Digit 1").waitFor({ timeout: 10000 });
      expectEqual(await page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions.length), 0, "the sessions");
    },
  ],
  ["no page error", async () => expectEqual(seen.errors, [], "errors")],
]);

await browser.close();
process.exit(result);

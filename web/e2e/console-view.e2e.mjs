// The console page shows the host's screens: a session by code on
// quillet-xpattern's two monitors laid out side by side with the host's
// cursor, a smaller window that asks the host for smaller pictures, one
// display chosen alone, and the tab's removal ending the host's session.
//   console_stack.py … --size 1920x1080 --stills -- node e2e/console-view.e2e.mjs
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { PNG } from "pngjs";
import { expectEqual, launchBrowser, runChecks, sleep, until, watchPage } from "./browser.mjs";
import { installFakeShell } from "./shell-fake.mjs";

const env = process.env;
const [W, H] = (env.QUILLET_STACK_SIZE ?? "1920x1080").split("x").map(Number);
const hostLog = async () => (await fetch(`${env.QUILLET_STACK}/log/host`)).text();

const browser = await launchBrowser({ viewport: { width: 2 * W, height: H }, deviceScaleFactor: 1 });
const shell = await installFakeShell(browser.context, {
  lang: "en",
  answer: async (cmd, args) => {
    if (cmd === "console_url") return readFileSync(env.QUILLET_STACK_URL_FILE, "utf8").trim();
    // As the program's shell does: the pop-out window of that label goes.
    if (cmd === "popout_close") {
      for (const p of browser.context.pages()) if ((await p.evaluate(() => window.name).catch(() => "")) === args.label) await p.close();
    }
    return null;
  },
});
const page = await browser.context.newPage();
const seen = await watchPage(page);
await page.goto(env.QUILLET_STACK_PAGE);


/** The session's picture as the page has it: host, canvases, cursor, sizes. */
const picture = () =>
  page.evaluate(() => {
    const s = window.__QUILLET_PAGE__.store.get().sessions[0];
    if (!s) return null;
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height };
    };
    const p = s.picture;
    return {
      state: s.state,
      displays: p.displays.map((d) => [d.index, d.width, d.height]),
      host: p.hostEl && box(p.hostEl),
      canvases: p.canvases.filter((c) => c.style.display !== "none" && c.ownerDocument === document).map(box),
      frames: p.frames.map((f) => `${f.w}x${f.h}`),
      cursor: p.screen.style.cursor,
      encoder: s.encoder && `${s.encoder.width}x${s.encoder.height}`,
    };
  });
let chrome = 0;
const session = (call) => page.evaluate((c) => window.__QUILLET_PAGE__.store.get().sessions[0][c[0]](...c.slice(1)), call);

function readPpm(path) {
  const b = readFileSync(path);
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(b.subarray(0, 50).toString("latin1"));
  return { w: +m[1], h: +m[2], rgb: b.subarray(m[0].length) };
}
const stills = [0, 1].map((i) => readPpm(join(env.QUILLET_STACK_STILLS, `still-${i}.ppm`)));

/** A still averaged over f × f blocks. */
function reduced(still, f) {
  const w = still.w / f, h = still.h / f;
  const rgb = new Uint8Array(w * h * 3);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      for (let c = 0; c < 3; c++) {
        let sum = 0;
        for (let dy = 0; dy < f; dy++) for (let dx = 0; dx < f; dx++) sum += still.rgb[((y * f + dy) * still.w + x * f + dx) * 3 + c];
        rgb[(y * w + x) * 3 + c] = Math.round(sum / (f * f));
      }
    }
  }
  return { w, h, rgb };
}

/** PSNR of a canvas's region in a screenshot against a picture, below quillet-xpattern's changing band. */
function psnr(shot, rect, still) {
  // The band is the top eighth; a macroblock row more is where its coding reaches.
  const from = Math.ceil(still.h / 8 + (16 * still.h) / H);
  let se = 0, n = 0;
  for (let y = from; y < still.h; y++) {
    for (let x = 0; x < still.w; x++) {
      const s = ((rect.y + y) * shot.width + rect.x + x) * 4;
      for (let c = 0; c < 3; c++) {
        const d = shot.data[s + c] - still.rgb[(y * still.w + x) * 3 + c];
        se += d * d;
      }
      n += 3;
    }
  }
  return se === 0 ? 99 : 10 * Math.log10((255 * 255) / (se / n));
}

/** The mean gradient of a canvas's region at the still's edges, below the changing band. */
function edgeGradient(shot, rect, still) {
  const from = Math.ceil(still.h / 8 + (16 * still.h) / H) + 1;
  const lumaOf = (get, x, y) => 0.2126 * get(x, y, 0) + 0.7152 * get(x, y, 1) + 0.0722 * get(x, y, 2);
  const stillAt = (x, y, c) => still.rgb[(y * still.w + x) * 3 + c];
  const shotAt = (x, y, c) => shot.data[((rect.y + y) * shot.width + rect.x + x) * 4 + c];
  const grad = (get, x, y) => Math.abs(lumaOf(get, x + 1, y) - lumaOf(get, x - 1, y)) + Math.abs(lumaOf(get, x, y + 1) - lumaOf(get, x, y - 1));
  let sum = 0, n = 0;
  for (let y = from; y < still.h - 1; y++) {
    for (let x = 1; x < still.w - 1; x++) {
      if (grad(stillAt, x, y) < 64) continue;
      sum += grad(shotAt, x, y);
      n++;
    }
  }
  return sum / n;
}

/**
 * Waits until every canvas shows its still picture within `least` dB. A
 * loaded machine can take seconds to start a canvas's painter or to decode
 * the next keyframe, so the page is looked at again until the bound.
 */
async function expectStills(canvases, pictures, least, from = page, limit = 30000) {
  const end = Date.now() + limit;
  for (;;) {
    const shot = PNG.sync.read(await from.screenshot());
    const dbs = canvases.map((rect, i) => psnr(shot, rect, pictures[i]));
    const low = dbs.findIndex((db) => !(db >= least));
    if (low < 0 || Date.now() > end) {
      dbs.forEach((db, i) => console.log(`display ${i} in its canvas: ${db.toFixed(1)} dB`));
      if (low >= 0) throw new Error(`canvas ${low} is ${dbs[low].toFixed(1)} dB from its still picture, below ${least}`);
      return;
    }
    await sleep(250);
  }
}

/** Width, height and hot spot of the cursor style's image. */
function cursorOf(css) {
  const m = /^url\("data:image\/png;base64,([^"]+)"\) (\d+) (\d+), default$/.exec(css);
  if (!m) throw new Error(`the screen's cursor is ${css.slice(0, 80)}`);
  const png = PNG.sync.read(Buffer.from(m[1], "base64"));
  return { w: png.width, h: png.height, hx: +m[2], hy: +m[3] };
}

const showing = (log) => [...log.matchAll(/showing displays.*view="?(\[[^\]]*\])/g)].map((m) => m[1]);
let fullCursor = null;

const result = await runChecks([
  [
    "a session by code goes live and the hello lists both displays",
    async () => {
      // The relay is reached first: a connect before it fails at once.
      await until("the relay", () => page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.status.state === "connected"));
      // Typed into the form: the code, then the pairing code the host asks for.
      await page.getByLabel("Digit 1").click();
      await page.keyboard.type(env.QUILLET_STACK_CODE);
      await page.getByRole("button", { name: "Connect", exact: true }).click();
      const pairing = page.getByPlaceholder("000 000");
      await pairing.fill(env.QUILLET_STACK_PAIRING);
      await pairing.press("Enter");
      const p = await until("live", async () => {
        const p = await picture();
        return p?.state === "live" && p.displays.length === 2 && p;
      });
      expectEqual(p.displays, [[0, W, H], [1, W, H]], "displays");
      // The window's bars sit above the picture: the window grows by their
      // height so that the picture's area stays W × H per display.
      chrome = H - p.host.h;
      await page.setViewportSize({ width: 2 * W, height: H + chrome });
      // A loaded machine lays the new size out late: the next checks' stream
      // lists must come from it, not from a size on the way.
      await until("the picture's area at the new size", async () => {
        const q = await picture();
        return q.host.w === 2 * W && q.host.h === H;
      });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      // A stream list held back for the resizes' 400 ms goes before the next
      // checks count them: on a loaded machine it can leave seconds late.
      await until("the stream list of the new size sent", () =>
        page.evaluate(() => {
          const p = window.__QUILLET_PAGE__.store.get().sessions[0].picture;
          return p.viewTimer === null && JSON.stringify(p.wantedView()) === JSON.stringify(p.sentView);
        }),
      );
    },
  ],
  [
    "all displays: side by side at full size, the stills drawn, the host's cursor as the page's",
    async () => {
      // Every stream list the page sends, as it leaves.
      await page.evaluate(() => {
        const client = window.__QUILLET_PAGE__.consoleClient;
        const command = client.command.bind(client);
        window.__views = [];
        client.command = (c) => {
          if (c.cmd === "view") window.__views.push(c.streams.map((v) => `${v.display}:${v.maxShort}`).join(" "));
          return command(c);
        };
      });
      await session(["setAllDisplays", true]);
      await until("both displays shown", async () => showing(await hostLog()).includes(`[0:0, 1:0]`));
      const p = await until("two canvases of full size", async () => {
        const p = await picture();
        return p.canvases.length === 2 && p.canvases.every((c) => c.w === W && c.h === H) && p.frames.join() === `${W}x${H},${W}x${H}` && p;
      });
      expectEqual(p.host, { x: 0, y: chrome, w: 2 * W, h: H }, "the canvas host");
      expectEqual(p.canvases.map((c) => [c.x - p.host.x, c.y - p.host.y]), [[0, 0], [W, 0]], "display 0 on the left");
      await expectStills(p.canvases, stills, 35);
      const css = await until("the host's cursor", async () => {
        const c = (await picture()).cursor;
        return c.startsWith("url(") && c;
      });
      fullCursor = cursorOf(css);
    },
  ],
  [
    "a window half as wide asks for pictures half the size, and the cursor follows",
    async () => {
      const before = (await hostLog()).length;
      await page.setViewportSize({ width: W, height: H + chrome });
      const p = await until("canvases of half size", async () => {
        const p = await picture();
        const half = `${W / 2}x${H / 2}`;
        return p.canvases.every((c) => c.w === W / 2 && c.h === H / 2) && p.encoder === half && p.frames.join() === `${half},${half}` && p;
      });
      expectEqual(await page.evaluate(() => window.__views), ["0:0 1:0", `0:${H / 2} 1:${H / 2}`], "the stream lists sent");
      const log = await hostLog();
      expectEqual(showing(log), ["[0:0, 1:0]"], "the displays shown");
      expectEqual(log.slice(before).match(/quality settings updated .*max_short: \d+/g).map((l) => l.split(" ").pop()), [`${H / 2}`, `${H / 2}`], "the caps");
      await expectStills(p.canvases, stills.map((s) => reduced(s, 2)), 30);
      // The host's cursor is smaller than 128 pixels: shown at full size
      // before, it is drawn at half its size now, its hot spot within it.
      const half = cursorOf(p.cursor);
      const w = Math.max(1, Math.round(fullCursor.w / 2));
      const h = Math.max(1, Math.round(fullCursor.h / 2));
      const hot = [Math.min(w - 1, Math.round(fullCursor.hx / 2)), Math.min(h - 1, Math.round(fullCursor.hy / 2))];
      expectEqual([half.w, half.h, half.hx, half.hy], [w, h, ...hot], "the cursor at half the scale");
    },
  ],
  [
    "one display chosen alone is streamed and fitted",
    async () => {
      await session(["selectDisplay", 1]);
      await until("display 1 alone", async () => showing(await hostLog()).at(-1) === "[1:0]");
      const p = await until("one canvas of full size", async () => {
        const p = await picture();
        return p.canvases.length === 1 && p.canvases[0].w === W && p.encoder === `${W}x${H}` && p.frames[0] === `${W}x${H}` && p;
      });
      await expectStills(p.canvases, [stills[1]], 35);
    },
  ],
  [
    "the quality panel: 720p reaches the host's encoder and the page's pictures",
    async () => {
      const offset = (await hostLog()).length;
      await page.evaluate(() => {
        const client = window.__QUILLET_PAGE__.consoleClient;
        const command = client.command.bind(client);
        window.__settings = [];
        client.command = (c) => {
          if (c.cmd === "settings") window.__settings.push(c.settings);
          return command(c);
        };
      });
      await page.getByRole("button", { name: "Quality" }).click();
      await page.getByRole("group", { name: "Resolution" }).getByRole("button", { name: "720p" }).click();
      await until("the host's new cap", async () => /quality settings updated .*max_short: 720\b/.test((await hostLog()).slice(offset)));
      await until("pictures of 1280 × 720 and the panel's foot", async () => {
        const p = await picture();
        const foot = await page.locator(".quality-foot").textContent();
        return p.frames[0] === "1280x720" && p.encoder === "1280x720" && foot.includes("1280×720");
      });
    },
  ],
  [
    "a drag of the bit-rate slider sends one rounded rate, which the host takes",
    async () => {
      const offset = (await hostLog()).length;
      const before = await page.evaluate(() => window.__settings.length);
      // A drag from the current rate to the right end and back to 13 %, where
      // the scale gives 1 Mbps, its moves as the slider gets them: within one
      // task, so that a loaded machine can't make it rest on the way.
      await page.getByLabel("Bit rate").evaluate((slider) => {
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        const from = Number(slider.value);
        const path = [...Array.from({ length: 20 }, (_, i) => from + ((100 - from) * (i + 1)) / 20), ...Array.from({ length: 30 }, (_, i) => 100 - (87 * (i + 1)) / 30)];
        for (const p of path) {
          set.call(slider, String(p));
          slider.dispatchEvent(new Event("input", { bubbles: true }));
        }
      });
      await sleep(1000);
      const sent = (await page.evaluate(() => window.__settings)).slice(before).map((s) => s.bitrateKbps);
      if (sent.length !== 1) throw new Error(`the drag sent ${JSON.stringify(sent)}`);
      const [kbps] = sent;
      if (!(kbps >= 800 && kbps <= 1300 && kbps % 100 === 0)) throw new Error(`the drag ended at ${kbps} kbps`);
      console.log(`the slider sent ${kbps} kbps`);
      await until("the host's new rate", async () => (await hostLog()).slice(offset).includes(`bitrate_kbps: ${kbps},`));
    },
  ],
  [
    "15 fps: the host's frame rate settles there",
    async () => {
      await page.getByRole("group", { name: "Frame rate" }).getByRole("button", { name: "15", exact: true }).click();
      let settled = 0;
      // From 30: at most 16 three seconds running. A loaded machine's host may
      // not keep up 15 a second, so below 13 counts too, down to 8.
      await until("8 to 16 fps three seconds running", async () => {
        const fps = Number((await page.locator(".toolbar .figures .fps").textContent()).split(" ")[0]);
        settled = fps >= 8 && fps <= 16 ? settled + 1 : 0;
        return settled >= 3;
      }, 60000, 1000);
    },
  ],
  [
    "the codec buttons follow the page's decoders and the host's codecs",
    async () => {
      const usable = await page.evaluate(() => {
        const state = window.__QUILLET_PAGE__.store.get();
        const host = state.sessions[0].hostCodecs;
        return ["av1", "h265", "h264"].map((c) => c === "h264" || (state.decoders.includes(c) && host.includes(c)));
      });
      const enabled = await page.getByRole("group", { name: "Codec" }).getByRole("button").evaluateAll((bs) => bs.map((b) => !b.disabled));
      expectEqual(enabled, usable, "the usable codecs");
      const marked = await page.getByRole("group", { name: "Codec" }).locator("[aria-pressed=true]").textContent();
      expectEqual(marked, "H.264", "the host's codec");
    },
  ],
  [
    "high enhancement sharpens the 720p picture in its 1080p area",
    async () => {
      const enhance = page.getByRole("group", { name: "Picture enhancement" });
      const measure = async (level, width) => {
        await enhance.getByRole("button", { name: level }).click();
        await until(`the canvas drawn ${width} wide`, () => page.evaluate((w) => window.__QUILLET_PAGE__.store.get().sessions[0].picture.canvases[0].width === w, width));
        // The panel covers the picture: closed for the picture, opened again.
        await page.keyboard.press("Escape");
        await sleep(1500);
        const p = await picture();
        const shot = PNG.sync.read(await page.screenshot());
        const figures = { psnr: psnr(shot, p.canvases[0], stills[1]), gradient: edgeGradient(shot, p.canvases[0], stills[1]) };
        await page.getByRole("button", { name: "Quality" }).click();
        return figures;
      };
      const off = await measure("Off", 1280);
      const high = await measure("High", W);
      const rise = high.gradient / off.gradient - 1;
      console.log(
        `enhancement at 720p in ${W}x${H}: edge gradient ${off.gradient.toFixed(2)} off, ${high.gradient.toFixed(2)} high (+${(100 * rise).toFixed(1)} %); ` +
          `PSNR ${off.psnr.toFixed(2)} dB off, ${high.psnr.toFixed(2)} dB high`,
      );
      if (!(rise >= 0.05)) throw new Error(`the edges rose by ${(100 * rise).toFixed(1)} %`);
      if (!(high.psnr >= off.psnr - 1)) throw new Error(`PSNR fell from ${off.psnr.toFixed(2)} to ${high.psnr.toFixed(2)} dB`);
      await enhance.getByRole("button", { name: "Off" }).click();
      await page.getByRole("group", { name: "Resolution" }).getByRole("button", { name: "1080p" }).click();
      await page.keyboard.press("Escape");
    },
  ],
  [
    "display 2 in a window of its own, capped to it, closed and docked back",
    async () => {
      await session(["setAllDisplays", true]);
      await until("both displays in the main window", async () => (await picture()).canvases.length === 2);
      const popOut = async () => {
        await page.getByTitle("Switch display").click();
        const opened = page.waitForEvent("popup");
        await page.locator(".display-menu .menu-row").nth(1).getByTitle("Open in its own window").click();
        const popup = await opened;
        await popup.setViewportSize({ width: W / 2, height: H / 2 + 40 });
        return popup;
      };
      const before = (await hostLog()).length;
      const popup = await popOut();
      const label = await popup.evaluate(() => window.name);
      if (!/^popout-[0-9a-z]+-[0-9a-z]+$/.test(label)) throw new Error(`the window is named ${label}`);
      // Display 2 was the one chosen alone before: it stays first.
      await until("two streams, each capped to its window", async () => (await page.evaluate(() => window.__views.at(-1))) === `1:${H / 2} 0:0`);
      await until("the host's cap for the window", async () => (await hostLog()).slice(before).includes(`max_short: ${H / 2},`));
      const main = await until("display 1 alone in the main window", async () => {
        const p = await picture();
        return p.canvases.length === 1 && p.frames.join() === `${W / 2}x${H / 2},${W}x${H}` && p;
      });
      await until("the window's title", async () => (await popup.title()).endsWith(" · Display 2"));
      const rect = await until("display 2 drawn in the window", () =>
        popup.evaluate(([w, h]) => {
          const c = document.querySelector(".popout canvas");
          const r = c?.getBoundingClientRect();
          return c && c.width === w && c.height === h && { x: r.x, y: r.y, w: r.width, h: r.height };
        }, [W / 2, H / 2]),
      );
      // The window's pictures drawn a second beside the host's frame rate:
      // each painter worker's "drawn" answers counted over 5 s, the window's
      // painter being the newest (its canvas was made anew in the window).
      const painters = [];
      for (const w of page.workers()) {
        if (await w.evaluate(() => self.name === "quillet-painter").catch(() => false)) painters.push(w);
      }
      const drawnCounts = () => Promise.all(painters.map((w) => w.evaluate(() => self.__drawn ?? 0).catch(() => 0)));
      await Promise.all(painters.map((w) => w.evaluate(() => {
        const post = self.postMessage.bind(self);
        self.__drawn = 0;
        self.postMessage = (m, t) => ((m?.t === "drawn" && self.__drawn++), post(m, t));
      })));
      const [from, startedAt] = [await drawnCounts(), Date.now()];
      await sleep(5000);
      const drawnFps = (await drawnCounts()).map((n, i) => ((n - from[i]) * 1000) / (Date.now() - startedAt));
      const hostFps = await page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions[0].stats.fps);
      if (drawnFps.length > 0) {
        const own = drawnFps.at(-1);
        console.log(`display 2's window: ${own.toFixed(1)} pictures drawn a second beside the host's ${hostFps.toFixed(1)} fps (${(own / hostFps).toFixed(2)}×); painters ${drawnFps.map((f) => f.toFixed(1)).join(", ")}`);
      }
      console.log("display 2 in its own window:");
      await expectStills([rect], [reduced(stills[1], 2)], 30, popup);
      await expectStills(main.canvases, [stills[0]], 30);
      await popup.getByTitle("Full screen").click();
      await until("full screen through the shell", () => shell.calls.some(([c, a]) => c === "popout_set_fullscreen" && a.label === label && a.on === true));
      // Closed by the user: display 2 is back in the main window.
      const closedAt = Date.now();
      await popup.close();
      await until("both displays in the main window again", async () => (await picture()).canvases.length === 2);
      const back = Date.now() - closedAt;
      console.log(`display 2 back in the main window ${back} ms after its window closed`);
      if (back > 2000) throw new Error(`display 2 came back after ${back} ms`);
      // Docked from its bar: the shell closes the window.
      const again = await popOut();
      const second = await again.evaluate(() => window.name);
      await until("the second window's bar", () => again.getByTitle("Back into the console").isVisible());
      await until("the main window without display 2", async () => (await picture()).canvases.length === 1);
      await again.getByTitle("Back into the console").click();
      await until("the shell's close", () => shell.calls.some(([c, a]) => c === "popout_close" && a.label === second));
      await until("both displays in the main window once more", async () => (await picture()).canvases.length === 2);
    },
  ],
  [
    "removing the tab ends the host's session",
    async () => {
      const offset = (await hostLog()).length;
      await page.evaluate(() => {
        const store = window.__QUILLET_PAGE__.store;
        store.remove(store.get().sessions[0].id);
      });
      await until("the host's session to end", async () => (await hostLog()).slice(offset).includes("session ended"));
    },
  ],
  ["no page error", async () => expectEqual(seen.errors, [], "errors")],
]);

await browser.close();
process.exit(result);

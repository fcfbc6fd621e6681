// Frames drawn per display on the console page beside the host's own frame
// rate, over a minute of a session with both of quillet-xpattern's monitors:
//   python3 tests/console_stack.py build/quillet/app/quillet build/tools/relay/quillet-relay \
//     build/tools/console/quillet-console build/tools/xpattern/quillet-xpattern --size 1920x1080 \
//     -- node web/bench/console-fps.mjs [SECONDS]
import { readFileSync } from "node:fs";
import { launchBrowser } from "../e2e/browser.mjs";
import { installFakeShell } from "../e2e/shell-fake.mjs";

const env = process.env;
const seconds = Number(process.argv[2] ?? 60);
const [W, H] = (env.QUILLET_STACK_SIZE ?? "1920x1080").split("x").map(Number);
const browser = await launchBrowser({ viewport: { width: 2 * W, height: H }, deviceScaleFactor: 1 });
await installFakeShell(browser.context, {
  answer: (cmd) => (cmd === "console_url" ? readFileSync(env.QUILLET_STACK_URL_FILE, "utf8").trim() : null),
});
const page = await browser.context.newPage();
await page.goto(env.QUILLET_STACK_PAGE);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (probe) => {
  while (!(await probe())) await sleep(100);
};
await until(() => page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.status.state === "connected"));
await page.evaluate(
  ([code, pairing]) =>
    window.__QUILLET_PAGE__.openSession(code, { fps: 30, bitrateKbps: 8000, maxShort: 1080, adaptive: true, codec: "h264" }, { pairing }),
  [env.QUILLET_STACK_CODE, env.QUILLET_STACK_PAIRING],
);
await until(() => page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions[0]?.state === "live"));
await page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions[0].setAllDisplays(true));
await until(() => page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions[0].picture.frames.filter((f) => f.w > 16).length === 2));
await sleep(2000);

// Every picture the worker draws goes through drawImage on its stream's canvas.
const [worker] = page.workers();
await worker.evaluate(() => {
  const proto = OffscreenCanvasRenderingContext2D.prototype;
  const draw = proto.drawImage;
  const counts = (self.__draws = new Map());
  proto.drawImage = function (...args) {
    counts.set(this.canvas, (counts.get(this.canvas) ?? 0) + 1);
    return draw.apply(this, args);
  };
});
const hostFps = [];
for (let i = 0; i < seconds; i++) {
  await sleep(1000);
  hostFps.push(await page.evaluate(() => window.__QUILLET_PAGE__.store.get().sessions[0].stats.fps));
}
const drawn = await worker.evaluate(() => [...self.__draws.values()]);
const mean = hostFps.reduce((a, b) => a + b, 0) / hostFps.length;
drawn.forEach((n, i) => console.log(`canvas ${i}: ${(n / seconds).toFixed(1)} frames drawn a second`));
console.log(`host stats: ${mean.toFixed(1)} fps (mean of ${hostFps.length} seconds)`);
await page.evaluate(() => {
  const store = window.__QUILLET_PAGE__.store;
  store.remove(store.get().sessions[0].id);
});
await sleep(300);
await browser.close();

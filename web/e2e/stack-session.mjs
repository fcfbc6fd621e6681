// A session on a page that tests/console_stack.py serves: its host's code
// and pairing code come in the environment.
import { until } from "./browser.mjs";

/** Waits until the page reaches the program, then opens a session to the stack's host with `settings`. */
export async function openStackSession(page, settings) {
  await until("the program connected", () => page.evaluate(() => window.__QUILLET_PAGE__.consoleClient.status.state === "connected"));
  await page.evaluate(
    ([code, pairing, settings]) => window.__QUILLET_PAGE__.openSession(code, settings, { pairing }),
    [process.env.QUILLET_STACK_CODE, process.env.QUILLET_STACK_PAIRING, settings],
  );
}

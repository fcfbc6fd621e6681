// A fake of the program's shell for the browser tests: the same page-side
// object that the shell's start-up script installs (`__QUILLET_SHELL__`,
// `__QUILLET_LANG__`, `__QUILLET_HOST__`), with every command answered from
// Node and events sent from Node.

/**
 * Installs the fake in every page of `context`. `answer(cmd, args)` gives a
 * command's value, or throws `{ err }` to reject it with `err`.
 */
export async function installFakeShell(context, { lang = "en", host = false, answer = () => null } = {}) {
  const shell = {
    calls: [], // [cmd, args] of every command
    listening: [], // event names, in the order the page listened
    async emit(page, event, payload) {
      await page.evaluate(([e, p]) => window.__quilletShellEmit(e, p), [event, payload]);
    },
  };
  await context.exposeBinding("__quilletShellCall", async (_source, cmd, args) => {
    if (cmd === "\0listen") {
      shell.listening.push(args.event);
      return { ok: null };
    }
    shell.calls.push([cmd, args]);
    try {
      return { ok: (await answer(cmd, args)) ?? null };
    } catch (e) {
      return { err: e && typeof e === "object" && "err" in e ? e.err : String(e) };
    }
  });
  await context.addInitScript(
    ({ lang, host }) => {
      window.__QUILLET_LANG__ = lang;
      if (host) window.__QUILLET_HOST__ = true;
      const handlers = new Map();
      let next = 1;
      window.__QUILLET_SHELL__ = {
        async invoke(cmd, args) {
          const r = await window.__quilletShellCall(cmd, args ?? {});
          if ("err" in r) throw r.err;
          return r.ok;
        },
        async listen(event, handler) {
          const id = next++;
          handlers.set(id, { event, handler });
          await window.__quilletShellCall("\0listen", { event });
          return () => handlers.delete(id);
        },
      };
      Object.defineProperty(window, "__quilletShellEmit", {
        value(event, payload) {
          for (const h of [...handlers.values()]) if (h.event === event) h.handler(payload);
        },
      });
    },
    { lang, host },
  );
  return shell;
}

/*
 * Carries JSON between a window's page and the shell. The injected script posts each call as text,
 * which read_bridge_message checks and turns into a command; bridge_reply wraps the result as "ok"
 * or "err", which the script resolves or throws. Events go the other way: emit_script builds a
 * call to the script's deliver function, which hands the payload to the page's listeners.
 */
#include "quillet/platform/linux/gtk/page_bridge.hpp"

#include <nlohmann/json.hpp>

namespace quillet::gtk {

// Listeners are copied before delivery, so one added meanwhile misses the current event. The close
// hook returns true only if a listener is still registered afterwards.
std::string_view bridge_script() {
  // The pages' only road to the shell. Replies are JSON so that an error
  // value reaches the page as itself, not as a message string.
  return R"js((() => {
  const handler = window.webkit.messageHandlers.quillet;
  const listeners = new Map();
  let nextId = 1;
  const shell = Object.freeze({
    invoke(cmd, args) {
      return handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args ?? {} })).then((text) => {
        const reply = JSON.parse(text);
        if ("err" in reply) throw reply.err;
        return reply.ok;
      });
    },
    listen(event, fn) {
      const id = nextId++;
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Map()));
      set.set(id, fn);
      return Promise.resolve(() => { set.delete(id); });
    },
  });
  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return false;
    for (const fn of [...set.values()]) {
      try { fn(payload); } catch (e) { console.error(e); }
    }
    return set.size > 0;
  };
  Object.defineProperty(window, "__QUILLET_SHELL__", { value: shell });
  Object.defineProperty(window, "__QUILLET_EMIT__", { value: deliver });
  // The page answers a close request itself when it listens for it.
  Object.defineProperty(window, "__QUILLET_CLOSE_REQUESTED__", {
    value: () => deliver("window:closeRequested", null),
  });
  const undraggable = "[data-no-drag],button,input,textarea,select,option,a,label,[contenteditable]";
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[data-drag-region]") || e.target.closest(undraggable)) return;
    e.preventDefault();
    shell.invoke("window:startDrag", { x: e.screenX, y: e.screenY }).catch(() => {});
  }, true);
})();)js";
}

// The label comes from the caller and never from the text, so a page can't speak for another
// window. Missing arguments become "{}".
base::Result<shell::Command> read_bridge_message(std::string_view text, std::string_view label) {
  if (text.size() > kMaxMessage) return base::fail("a page's message of {} bytes is too long", text.size());
  // With exceptions off, malformed text gives a discarded value, which the next line refuses.
  const nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return base::fail("a page's message isn't a JSON object");
  const auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return base::fail("a page's message has no command name");
  const auto args = msg.find("args");
  if (args != msg.end() && !args->is_object()) return base::fail("a page's command arguments aren't an object");
  return shell::Command{
      .name = cmd->get<std::string>(),
      .args_json = args == msg.end() ? "{}" : args->dump(),
      .label = std::string(label),
  };
}

std::string bridge_reply(const shell::CommandResult& result) {
  // Both sides are JSON texts already; a malformed one becomes null rather
  // than a reply the page can't parse.
  const std::string& text = result ? *result : result.error();
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  nlohmann::json reply;
  // The error {"kind":"failed"} becomes {"err":{"kind":"failed"}}.
  reply[result ? "ok" : "err"] = std::move(value);
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string emit_script(std::string_view event, std::string_view payload_json) {
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  const auto dump = [](const nlohmann::json& j) {
    // Escaping to ASCII keeps the script's text independent of encoding. The event name isn't
    // parsed first, so invalid UTF-8 in it is replaced here instead of throwing.
    return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  // The first half makes this a no-op in a document without the bridge. Event "ping" with {"n":1}
  // ends in the call ("ping", {"n":1}).
  return "window.__QUILLET_EMIT__ && window.__QUILLET_EMIT__(" + dump(std::string(event)) + ", " + dump(payload) + ");";
}

}  // namespace quillet::gtk

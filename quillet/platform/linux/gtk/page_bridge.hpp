// The bridge between the pages and the shell: the start-up object the pages
// call through, and the reading of their messages.
#pragma once

#include <string>
#include <string_view>

#include "quillet/app/shell/shell.hpp"
#include "quillet/base/error.hpp"

namespace quillet::gtk {

// The name pages post to: window.webkit.messageHandlers.quillet.
inline constexpr std::string_view kBridgeHandler = "quillet";
// A command's message is at most this long; a page's arguments are small.
inline constexpr std::size_t kMaxMessage = 1 << 20;

// The start-up script defining window.__QUILLET_SHELL__, the event
// delivery the shell calls, the close request's answer and the drag regions.
[[nodiscard]] std::string_view bridge_script();

// {"cmd": name, "args": object} from a page.
[[nodiscard]] base::Result<shell::Command> read_bridge_message(std::string_view text, std::string_view label);

// The reply a page's promise settles from: resolved with `ok`, rejected
// with `err`.
[[nodiscard]] std::string bridge_reply(const shell::CommandResult& result);

// The script that hands `event` with its JSON payload to a page's listeners.
[[nodiscard]] std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace quillet::gtk

// One connect call of the console page: the session gets its way to the page
// (a channel on the connection's sink under the page's channel number), the
// connect runs, and the call is answered once with the session's facts or
// the Problem. Aborted with the connection's tasks it answers nothing and
// lets go of everything it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "quillet/base/asio.hpp"
#include "quillet/link/console/request.hpp"
#include "quillet/link/console/sink.hpp"
#include "quillet/link/controller/connect.hpp"

namespace quillet::link::controller {

// The connect's parameters from the page's call.
[[nodiscard]] ConnectParams connect_params(console::Call::Connect call,
                                           std::shared_ptr<console::ClipboardAccess> clipboard);

// {"code","hostKey","hostName","hostOs","resume":[16 numbers],"safety","sid"}.
[[nodiscard]] nlohmann::json connect_answer(const ConnectOutcome& outcome);

base::Awaitable<void> connect_task(std::shared_ptr<ControllerHandle> controller, console::ConsoleSink sink,
                                   std::optional<std::uint32_t> id, console::Call::Connect call,
                                   std::shared_ptr<console::ClipboardAccess> clipboard);

}  // namespace quillet::link::controller

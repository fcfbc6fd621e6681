// One accepted console socket: the WebSocket handshake with the token and
// page-source check (bounded by 10 s), admission while the program runs as a
// console, the connection's own sink, controller and relay link, and the
// bridge until it ends or the program leaves console mode.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "quillet/app/console/console_app.hpp"
#include "quillet/app/console/console_bridge.hpp"

namespace quillet::app::console {

struct ConsoleToken;

inline constexpr base::Duration kHandshakeLimit = std::chrono::seconds(10);
inline constexpr std::size_t kPageMessageLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kWriteBuffer = 128 * 1024;

base::Awaitable<void> handle_console_connection(boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<const ConsoleToken> token, ConsoleApp app);

// The upgrade read, checked and answered; false when the socket was closed
// (refused, not an upgrade, or broken).
[[nodiscard]] base::Awaitable<bool> accept_console_handshake(ConsoleSocket& ws, std::string_view token,
                                                             std::vector<std::string> page_sources);

}  // namespace quillet::app::console

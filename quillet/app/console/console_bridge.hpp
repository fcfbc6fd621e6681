// One console page's traffic for as long as its socket is open: a reader
// that hands each message on (texts to the dispatcher, acknowledgements to
// the controller, microphone packets to their session, file answers to the
// page's requests), a writer that empties the sink's queue onto the socket
// (texts ahead of the binary frames waiting) with a ping every 15 s, and the
// sink's overflow signal. The first to end ends the bridge.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/console/sink.hpp"
#include "quillet/link/controller/record.hpp"

namespace quillet::app::console {

using ConsoleSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

inline constexpr base::Duration kConsoleIdle = std::chrono::seconds(45);
inline constexpr base::Duration kConsolePing = std::chrono::seconds(15);
inline constexpr std::size_t kMicPacketLimit = 963;
inline constexpr std::string_view kNotReceiving = "the console isn't receiving anymore";
inline constexpr std::string_view kStoppedResponding = "the console stopped responding";

struct BridgeParts {
  std::shared_ptr<ConsoleSocket> socket;
  base::Receiver<link::console::QueuedFrame> queue;
  std::shared_ptr<base::Notifier> overflow;
  std::shared_ptr<link::controller::ConsoleState> state;
  base::Clock* clock = &base::system_clock();
};

// Ends without an error when the page closed or the socket failed (logged at
// debug level), with one when the page went silent or stopped reading.
[[nodiscard]] base::Awaitable<base::Result<void>> run_console_bridge(BridgeParts parts);

// One binary frame of the page, handed on.
void handle_page_frame(link::controller::ConsoleState& state, ByteView frame);

}  // namespace quillet::app::console

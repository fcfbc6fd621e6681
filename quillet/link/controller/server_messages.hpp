// The controller's side of the relay's control stream while a link is up:
// the server's messages read and applied, the connect requests written, and
// the connection watched for closing.
#pragma once

#include <cstdint>
#include <memory>

#include "quillet/base/channel.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/random.hpp"
#include "quillet/link/relay/server_link.hpp"

namespace quillet::link::controller {

// Which of the loop's three activities ended it, and how.
struct ServerLoopEnd {
  enum class Which : std::uint8_t {
    Reader,  // done: the server finished the control stream
    Writer,  // done: every sender of the request queue is gone
    Closed,  // always an error: the connection's close reason
  };
  Which which = Which::Reader;
  base::Result<void> how;
};

// Serves `published` until the reader, the writer or the closing watch
// ends, and cancels the other two. Answers waiting connect calls, tells
// `link`'s host-online hook of hosts that are back, skips messages of a
// newer server. `random` picks which activity is looked at first.
[[nodiscard]] base::Awaitable<ServerLoopEnd> on_server_msg(std::shared_ptr<relay::ControllerLink> link,
                                                           std::shared_ptr<relay::PublishedLink> published,
                                                           base::Receiver<proto::ServerRequest> requests,
                                                           base::Random& random = base::secure_random());

// The loop the relay link runs on each connection: on_server_msg, whose end
// is clean only when the server finished the control stream.
[[nodiscard]] relay::ServerLoop server_loop();

}  // namespace quillet::link::controller

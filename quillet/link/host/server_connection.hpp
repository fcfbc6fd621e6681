// The host's connection to the relay server as its connection loop uses it,
// and the connector that makes one. The real ones go through the relay
// connection procedure; tests script a server behind the same interface, so
// the loop's deadlines run on a manual clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/direct/host.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/proto/relay_msg.hpp"

namespace quillet::link::host {

class ServerConnection {
 public:
  virtual ~ServerConnection() = default;

  // The receiving half of the control stream; only the server message
  // reader calls it. 0 at the stream's end.
  [[nodiscard]] virtual base::Awaitable<base::Result<std::size_t>> read_control(std::span<std::uint8_t> out) = 0;
  // One request as one frame on the control stream.
  [[nodiscard]] virtual base::Awaitable<base::Result<void>> write_request(const proto::ServerRequest& request) = 0;
  // No more requests: the stream's end follows what was written.
  virtual void finish_control() = 0;
  // Waits until the connection has gone and tells why (a quic::ConnectionLost
  // inside tells who closed it and with what reason).
  [[nodiscard]] virtual base::Awaitable<base::Error> closed() = 0;
  // Why the connection is gone, or nothing while it lives; doesn't wait.
  [[nodiscard]] virtual base::Awaitable<std::optional<base::Error>> close_error() = 0;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // The table through which the sessions' lanes arriving on this connection
  // reach them.
  [[nodiscard]] virtual std::shared_ptr<lanes::LaneRouter> make_router(base::Executor ex, base::Clock& clock) = 0;
  // The QUIC connection the sessions open their lanes on (empty for a
  // scripted server).
  [[nodiscard]] virtual quic::Connection quic_connection() const = 0;
  // The acceptor of direct connections on this connection's endpoint, which
  // then serves them beside the relay traffic on the same UDP socket.
  [[nodiscard]] virtual base::Result<std::shared_ptr<direct::DirectHost>> make_direct_host(base::Executor ex,
                                                                                          base::Clock& clock) = 0;
};

// The server message reader's source: the control stream of a connection it
// shares.
struct ControlSource {
  std::shared_ptr<ServerConnection> connection;
  base::Awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) {
    return connection->read_control(out);
  }
};

class ServerConnector {
 public:
  virtual ~ServerConnector() = default;
  // Connects as a host and sends the hello with `registration` in the same
  // write; the connection once the server's hello came with our protocol
  // version. Every error carries a Problem.
  [[nodiscard]] virtual base::Awaitable<base::Result<std::shared_ptr<ServerConnection>>> connect(
      proto::ServerRequest registration) = 0;
};

// The connector of the program: the relay connection procedure with the
// host's role.
[[nodiscard]] std::shared_ptr<ServerConnector> relay_connector(relay::RelayServer server,
                                                               relay::ConnectContext ctx = {});

}  // namespace quillet::link::host

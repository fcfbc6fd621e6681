/*
 * Puts the relay connection procedure behind the interface the host's connection loop uses. The
 * connector keeps the server and the context, and each connect() runs the procedure with the
 * host's role and wraps what it yields in an object that forwards calls to the control stream, the
 * QUIC connection and its endpoint.
 */
#include "quillet/link/host/server_connection.hpp"

#include "quillet/link/relay/frame_io.hpp"

namespace quillet::link::host {
namespace {

using base::Awaitable;
using base::Result;

class RelayServerConnection final : public ServerConnection {
 public:
  explicit RelayServerConnection(relay::RelayConnection c) : c_(std::move(c)) {}

  Awaitable<Result<std::size_t>> read_control(std::span<std::uint8_t> out) override {
    // Hands back the stream's own awaitable without being a coroutine, so nothing here keeps this
    // object alive during the read. The caller has to hold it, as ControlSource does with its
    // shared pointer.
    return c_.control_recv.read(out);
  }
  Awaitable<Result<void>> write_request(const proto::ServerRequest& request) override {
    return relay::write_frame(c_.control_send, request);
  }
  void finish_control() override { c_.control_send.finish(); }
  Awaitable<base::Error> closed() override { return c_.connection.closed(); }
  Awaitable<std::optional<base::Error>> close_error() override { return c_.connection.close_error(); }
  void close(std::uint64_t code, std::string_view reason) override { c_.connection.close(code, reason); }
  std::shared_ptr<lanes::LaneRouter> make_router(base::Executor ex, base::Clock& clock) override {
    return lanes::LaneRouter::create(std::move(ex), c_.connection, clock);
  }
  quic::Connection quic_connection() const override { return c_.connection; }
  Result<std::shared_ptr<direct::DirectHost>> make_direct_host(base::Executor ex, base::Clock& clock) override {
    return direct::DirectHost::create(std::move(ex), c_.endpoint, c_.punch, c_.connection, clock);
  }

 private:
  relay::RelayConnection c_;
};

class RelayConnector final : public ServerConnector {
 public:
  RelayConnector(relay::RelayServer server, relay::ConnectContext ctx) : server_(std::move(server)), ctx_(ctx) {}

  Awaitable<Result<std::shared_ptr<ServerConnection>>> connect(proto::ServerRequest registration) override {
    // `server_` is passed without a move because the connector serves many attempts; the
    // registration belongs to this attempt alone.
    auto c = co_await relay::connect_relay(server_, proto::PeerRole::Host, std::move(registration), ctx_);
    // The error goes on unchanged, so the Problem inside it still reaches the loop.
    if (!c) co_return std::unexpected(std::move(c).error());
    co_return std::make_shared<RelayServerConnection>(std::move(*c));
  }

 private:
  relay::RelayServer server_;
  relay::ConnectContext ctx_;
};

}  // namespace

std::shared_ptr<ServerConnector> relay_connector(relay::RelayServer server, relay::ConnectContext ctx) {
  return std::make_shared<RelayConnector>(std::move(server), ctx);
}

}  // namespace quillet::link::host

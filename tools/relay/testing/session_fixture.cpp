/*
 * Runs a relay on loopback and drives client connections through it to build a session between a
 * host and a controller. start() makes the relay and keeps its certificate's fingerprint, and
 * server() turns the relay's endpoint and that fingerprint into what clients connect with. pair()
 * registers a host, runs a controller link until it is published, then collects the grant and the
 * host's Incoming. The host's control messages are read one at a time in the order expected, so a
 * message of another kind fails the step that reads it.
 */
#include "tools/relay/testing/session_fixture.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillet/base/timeout.hpp"
#include "quillet/link/controller/server_messages.hpp"
#include "quillet/link/quic/certificate.hpp"
#include "quillet/proto/frame.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::tools::relay::testing {
namespace {

using base::Awaitable;
using base::Result;

// Narrows a message to the one kind the caller waits for. An error passes through unchanged; a
// message of any other kind is used up and becomes an error.
template <class T>
Result<T> expect(Result<proto::ServerMsg> msg) {
  if (!msg) return std::unexpected(std::move(msg).error());
  if (auto* v = std::get_if<T>(&msg->value)) return std::move(*v);
  return base::fail("an unexpected server message");
}

}  // namespace

Awaitable<Result<proto::ServerMsg>> next_server_msg(link::relay::RelayConnection& c) {
  Bytes body;
  auto got = co_await link::relay::read_frame(c.control_recv, body, proto::kServerFrameLimit);
  // Two endings are told apart: no result is a failed read, while a result holding false is the
  // end of the stream.
  if (!got) co_return std::unexpected(std::move(got).error());
  if (!*got) co_return base::fail("the relay closed the control stream");
  auto msg = proto::decode_server_msg(body);
  if (!msg || !std::holds_alternative<proto::ServerMsg>(*msg)) co_return base::fail("an unreadable server message");
  co_return std::get<proto::ServerMsg>(std::move(*msg));
}

Awaitable<Result<RegisteredHost>> register_host(link::relay::RelayServer server) {
  auto ex = co_await base::asio::this_coro::executor;
  RegisteredHost h;
  proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, false, false}};
  auto connected = co_await link::relay::connect_relay(server, proto::PeerRole::Host, reg);
  if (!connected) co_return std::unexpected(std::move(connected).error().context("host connection"));
  h.conn = std::move(*connected);
  h.router = link::lanes::LaneRouter::create(ex, h.conn.connection);
  // The Registered answer has to be taken off the stream here, because pair() expects the next
  // message it reads from this connection to be the Incoming.
  auto registered = expect<proto::ServerMsg::Registered>(co_await next_server_msg(h.conn));
  if (!registered) co_return std::unexpected(std::move(registered).error().context("registration"));
  h.code = registered->code;
  co_return h;
}

Awaitable<void> SessionPair::close() {
  // Closing its connection ends the controller link's cycle by itself, with
  // its own tasks closed; cancelled, it would leave them to end later.
  if (controller && controller->connection.connection) controller->connection.connection.close(0, "");
  // The wait is bounded: a link that hasn't ended within five seconds is cancelled and then waited
  // for without a limit. Either way the task has ended before the routers and the host's
  // connection are closed below.
  auto ended = co_await base::with_timeout(base::system_clock(), std::chrono::seconds(5), controller_task.wait());
  if (!ended) {
    controller_task.cancel();
    co_await controller_task.wait();
  }
  if (host_router) host_router->close();
  if (controller && controller->router) controller->router->close();
  if (host.connection) host.connection.close(0, "");
  if (controller && controller->connection.connection) controller->connection.connection.close(0, "");
}

Awaitable<void> SessionFixture::close() {
  // A second close finds no relay and does nothing.
  if (!relay_) co_return;
  co_await relay_->close();
  relay_.reset();
}

Result<std::unique_ptr<SessionFixture>> SessionFixture::start(base::Executor ex) {
  RelayOptions options;
  options.limits.new_codes_per_address = {1e9, 1e9};
  return start(ex, std::move(options));
}

Result<std::unique_ptr<SessionFixture>> SessionFixture::start(base::Executor ex, RelayOptions options) {
  auto cert = QUILLET_TRY(quic::make_self_signed_certificate("quillet-relay"));
  auto fixture = std::make_unique<SessionFixture>();
  fixture->fingerprint_ = cert.fingerprint;
  // Port 0 lets the system pick a free port; server() asks the relay which one it got.
  const quic::udp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
  fixture->relay_ = QUILLET_TRY(Relay::start(ex, loopback, cert.identity(), options));
  return fixture;
}

// Call it only between start() and close(), which resets the relay whose endpoint is read here.
link::relay::RelayServer SessionFixture::server() const {
  return link::relay::RelayServer{quic::endpoint_text(relay_->local_endpoint()), "desk", "TestOS",
                                  link::relay::FixedPin{fingerprint_}};
}

Awaitable<Result<SessionPair>> SessionFixture::pair(Bytes init,
                                                    std::optional<proto::RelaySecret> resume) {
  auto ex = co_await base::asio::this_coro::executor;
  SessionPair p;
  const auto relay_server = server();
  auto registered = co_await register_host(relay_server);
  auto host = QUILLET_CO_TRY(std::move(registered));
  p.host = std::move(host.conn);
  p.host_router = std::move(host.router);
  p.code = host.code;

  p.controller_link = std::make_shared<link::relay::ControllerLink>(relay_server, nullptr);
  auto link = p.controller_link;
  p.controller_task = base::spawn(
      ex, [link]() -> Awaitable<void> { (void)co_await link::relay::connect_server(link, link::controller::server_loop()); },
      "controller link");
  // Looks every 2 ms, at most 2000 times, so the controller has at least 4 seconds to publish its
  // link; the loop ends early once it has.
  for (int i = 0; i < 2000 && !link->published(); ++i) {
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(2));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  p.controller = link->published();
  if (!p.controller) co_return base::fail("the controller did not connect");
  auto grant = co_await link->connect(p.code, std::move(resume), std::move(init));
  if (!grant) co_return std::unexpected(std::move(grant).error().context("connect"));
  p.grant = std::move(grant->grant);
  auto incoming = expect<proto::ServerMsg::Incoming>(co_await next_server_msg(p.host));
  if (!incoming) co_return std::unexpected(std::move(incoming).error().context("incoming"));
  p.incoming = std::move(*incoming);
  co_return p;
}

}  // namespace quillet::tools::relay::testing

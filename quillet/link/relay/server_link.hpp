// The controller's link to the relay server: the connection kept up with
// back-off, the requests it sends, and the connect calls waiting for answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "quillet/base/channel.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/relay/backoff.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::relay {

// What the console is told of the server link.
struct ServerStatus {
  enum class Kind : std::uint8_t { connecting, connected, disconnected };
  Kind kind = Kind::connecting;
  std::optional<proto::Problem> problem;  // disconnected only
  friend bool operator==(const ServerStatus&, const ServerStatus&) = default;
};
// Called from the link's task; must not block.
using StatusSink = std::function<void(const ServerStatus&)>;

// The Problem a refused connect request's reason stands for.
[[nodiscard]] proto::Problem server_refusal(std::optional<std::uint32_t> reason);

// Connect requests waiting for the server's answer, by request number.
class PendingConnects {
 public:
  using Answer = base::Result<proto::SessionGrant>;
  static constexpr std::size_t kMaxWaiting = 64;
  // The waiter's end of the answer; nothing when kMaxWaiting calls already
  // wait. An older entry under the same number is closed.
  [[nodiscard]] std::optional<base::OneshotReceiver<Answer>> add(base::Executor ex, std::uint32_t req_id);
  // Hands the answer to its waiter; an unknown number (a waiter that gave up) is dropped.
  void complete(std::uint32_t req_id, Answer answer);
  void remove(std::uint32_t req_id);
  // Every waiter learns that no answer will come.
  void close_all();
  [[nodiscard]] std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, base::OneshotSender<Answer>> waiting_;  // guarded by mutex_
};

// One published connection with its request queue and the router of the
// session lanes that arrive on it.
struct PublishedLink {
  RelayConnection connection;
  base::Sender<proto::ServerRequest> requests;  // bounded, 64
  std::shared_ptr<lanes::LaneRouter> router;
};

// A granted connect call: the grant and the link the request went out on.
// The session's lanes arrive on that connection and its router, even when a
// newer link has been published meanwhile.
struct GrantedConnect {
  proto::SessionGrant grant;
  std::shared_ptr<PublishedLink> link;
};

class ControllerLink;
// What serves a published link's control stream for as long as the
// connection lives: reads the server's messages, writes the requests taken
// from the receiver. Done only when the server finished the control stream.
using ServerLoop = std::function<base::Awaitable<base::Result<void>>(
    std::shared_ptr<ControllerLink>, std::shared_ptr<PublishedLink>, base::Receiver<proto::ServerRequest>)>;

// The controller's shared link state. Its tasks share it (make it with
// make_shared), so it stays as long as the last of them.
class ControllerLink {
 public:
  ControllerLink(RelayServer server, StatusSink sink) : server_(std::move(server)), sink_(std::move(sink)) {}

  [[nodiscard]] const RelayServer& server() const { return server_; }
  void report(const ServerStatus& s) const {
    if (sink_) sink_(s);
  }
  // The current link, or none while disconnected.
  [[nodiscard]] std::shared_ptr<PublishedLink> published() const;
  void publish(std::shared_ptr<PublishedLink> link);
  std::shared_ptr<PublishedLink> withdraw();
  PendingConnects& pending() { return pending_; }

  // Asks the server to connect us to the host with `code`; the grant, or an
  // error carrying the Problem. Gives up after 10 s. Requests are numbered
  // from 0.
  [[nodiscard]] base::Awaitable<base::Result<GrantedConnect>> connect(
      std::uint32_t code, std::optional<proto::RelaySecret> resume, std::vector<std::uint8_t> init,
      base::Clock& clock = base::system_clock());

  // Called when a host that a connect call waited for is back.
  std::function<void(std::uint32_t code)> on_host_online;

 private:
  RelayServer server_;
  StatusSink sink_;
  mutable std::mutex mutex_;
  std::shared_ptr<PublishedLink> link_;  // guarded by mutex_
  PendingConnects pending_;
  std::atomic<std::uint32_t> next_req_id_{0};
};

// One connection cycle: connect, publish, run `serve` until the connection
// ends. Done on a clean end of the control stream.
[[nodiscard]] base::Awaitable<base::Result<void>> connect_server(std::shared_ptr<ControllerLink> link,
                                                                 ServerLoop serve, ConnectContext ctx = {});
// Keeps the link up forever, reporting status and backing off between
// cycles; run it in a group and close the group before `ctx`'s clock and
// random source go.
base::Awaitable<void> run_server_link(std::shared_ptr<ControllerLink> link, ServerLoop serve,
                                      ConnectContext ctx = {});

}  // namespace quillet::link::relay

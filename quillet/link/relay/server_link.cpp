/*
 * Keeps the controller connected to the relay server and matches connect calls with their answers.
 * run_server_link loops over connect_server, which connects, publishes the link and hands the
 * control stream to the serve function until that returns. Meanwhile ControllerLink::connect
 * queues a request on the published link and waits on a oneshot filed in PendingConnects under its
 * request number. When a cycle ends, the link is withdrawn and the remaining waiters are closed
 * before the back-off wait.
 */
#include "quillet/link/relay/server_link.hpp"

#include "quillet/base/log.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"

namespace quillet::link::relay {
namespace {

const base::log::Target kLog{"quillet_link::net"};

using base::Awaitable;
using base::Result;
using proto::Problem;
using namespace std::chrono_literals;

constexpr std::size_t kRequestQueue = 64;
constexpr auto kConnectAnswerWait = 10s;

}  // namespace

Problem server_refusal(std::optional<std::uint32_t> reason) {
  using proto::RelayRefusal;
  // A missing reason becomes the largest 32-bit value, and a number that matches no case ends up
  // in the general failure text below.
  const std::uint32_t n = reason.value_or(4294967295u);
  switch (static_cast<RelayRefusal>(n)) {
    case RelayRefusal::UnknownCode: return Problem::of(Problem::Kind::CodeNotFound);
    case RelayRefusal::RateLimited: return Problem::of(Problem::Kind::RateLimited);
    case RelayRefusal::HostBusy: return Problem::of(Problem::Kind::HostBusy);
    case RelayRefusal::HostOffline: return Problem::of(Problem::Kind::HostOffline);
    case RelayRefusal::Kicked: return Problem::of(Problem::Kind::Kicked);
  }
  return Problem::failed(fmt::format("the server refused the connection (reason {})", n));
}

std::optional<base::OneshotReceiver<PendingConnects::Answer>> PendingConnects::add(base::Executor ex,
                                                                                  std::uint32_t req_id) {
  auto [tx, rx] = base::oneshot<Answer>(ex);
  std::optional<base::OneshotSender<Answer>> replaced;  // closed outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(req_id);
    if (it != waiting_.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(tx);
    } else {
      // The limit holds for new numbers only: with 64 waiting, a 65th number is refused, but a
      // repeated one still replaces its entry.
      if (waiting_.size() >= kMaxWaiting) return std::nullopt;
      waiting_.emplace(req_id, std::move(tx));
    }
  }
  return std::move(rx);
}

std::size_t PendingConnects::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void PendingConnects::complete(std::uint32_t req_id, Answer answer) {
  std::optional<base::OneshotSender<Answer>> waiter;
  {
    std::lock_guard lock(mutex_);
    // Extracting under the lock means a second answer for the same number finds nothing. The send
    // itself happens after the lock is released.
    auto node = waiting_.extract(req_id);
    if (node.empty()) return;
    waiter.emplace(std::move(node.mapped()));
  }
  (void)std::move(*waiter).send(std::move(answer));
}

void PendingConnects::remove(std::uint32_t req_id) {
  std::lock_guard lock(mutex_);
  waiting_.erase(req_id);
}

// Swapping empties the map under the lock; the senders are destroyed at the end of the function,
// with the mutex free, and that tells their receivers no answer will come.
void PendingConnects::close_all() {
  std::map<std::uint32_t, base::OneshotSender<Answer>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(waiting_);
  }
}

std::shared_ptr<PublishedLink> ControllerLink::published() const {
  std::lock_guard lock(mutex_);
  return link_;
}

void ControllerLink::publish(std::shared_ptr<PublishedLink> link) {
  // Holds the previous link past the lock, so if this was its last owner it is torn down with the
  // mutex free.
  std::shared_ptr<PublishedLink> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(link_, std::move(link));
  }
}

std::shared_ptr<PublishedLink> ControllerLink::withdraw() {
  std::lock_guard lock(mutex_);
  return std::exchange(link_, nullptr);
}

Awaitable<Result<GrantedConnect>> ControllerLink::connect(std::uint32_t code,
                                                               std::optional<proto::RelaySecret> resume,
                                                               std::vector<std::uint8_t> init, base::Clock& clock) {
  // Taken once and kept to the end, so the grant is paired with the connection its request was
  // queued on.
  auto link = published();
  if (!link) co_return std::unexpected(Problem::of(Problem::Kind::NotConnected).to_error());
  const std::uint32_t req_id = next_req_id_++;
  // The entry must exist before the request is queued, or a quick answer would find no waiter and
  // be dropped.
  auto answer = pending_.add(co_await base::asio::this_coro::executor, req_id);
  if (!answer) co_return std::unexpected(Problem::failed("too many pending connections").to_error());
  // However the call ends, a cancelled one included, its entry goes.
  struct Unlist {
    PendingConnects& pending;
    std::uint32_t req_id;
    ~Unlist() { pending.remove(req_id); }
  } unlist{pending_, req_id};
  const auto closed = [] { return Problem::server_lost("the connection closed while waiting for the answer").to_error(); };
  proto::ServerRequest request{proto::ServerRequest::Connect{req_id, code, std::move(resume), std::move(init)}};
  if (link->requests.try_send(std::move(request)) != base::TrySend::sent) co_return std::unexpected(closed());
  auto waited = co_await base::with_timeout(clock, kConnectAnswerWait, answer->recv());
  // Three layers are peeled here: the outer one fails after 10 s, the middle one is empty when the
  // sender was closed, and the inner one is the server's grant or its refusal.
  if (!waited) co_return std::unexpected(Problem::of(Problem::Kind::ServerTimeout).to_error());
  if (!*waited) co_return std::unexpected(closed());
  if (!**waited) co_return std::unexpected(std::move(**waited).error());
  co_return GrantedConnect{std::move(***waited), std::move(link)};
}

Awaitable<Result<void>> connect_server(std::shared_ptr<ControllerLink> link, ServerLoop serve, ConnectContext ctx) {
  auto connected = co_await connect_relay(link->server(), proto::PeerRole::Controller, std::nullopt, ctx);
  if (!connected) co_return std::unexpected(std::move(connected).error());
  auto ex = co_await base::asio::this_coro::executor;
  auto [requests_tx, requests_rx] = base::channel<proto::ServerRequest>(ex, kRequestQueue);
  auto router = lanes::LaneRouter::create(ex, connected->connection, ctx.clock);
  // Published before the status is reported, so a sink that reacts to `connected` already finds
  // the link.
  auto published = std::make_shared<PublishedLink>(PublishedLink{std::move(*connected), requests_tx, router});
  link->publish(published);
  link->report(ServerStatus{ServerStatus::Kind::connected, std::nullopt});
  QLOG_INFO(kLog, "controller connected to the server");

  auto result = co_await serve(link, published, std::move(requests_rx));
  router->close();
  published->connection.connection.close(0, "");
  co_return result;
}

Awaitable<void> run_server_link(std::shared_ptr<ControllerLink> link, ServerLoop serve, ConnectContext ctx) {
  ServerLinkBackoff backoff;
  for (;;) {
    link->report(ServerStatus{ServerStatus::Kind::connecting, std::nullopt});
    const auto started = ctx.clock.now();
    auto result = co_await connect_server(link, serve, ctx);
    // A clean end still means the link is gone; making it an error lets the code below read
    // result.error() in both cases.
    if (result) result = base::fail("the server closed the control stream");
    // Withdrawn before the waiters are closed; the other way round, a new call could pick up the
    // ended link after the sweep.
    link->withdraw();
    link->pending().close_all();
    const Problem problem = result.error().has<Problem>() ? *result.error().find<Problem>()
                                                          : Problem::server_lost(result.error().chain_text());
    QLOG_WARN(kLog, "{} disconnected from the server: {}", "controller", problem.text());
    // Timed from before the connect, so a connect that fails after 8 s is a short cycle and the
    // wait keeps growing, while one that served for 25 s starts it again.
    const auto delay =
        backoff.next(ctx.clock.now() - started, problem.kind == Problem::Kind::Incompatible, ctx.random);
    link->report(ServerStatus{ServerStatus::Kind::disconnected, problem});
    co_await ctx.clock.sleep_for(delay);
  }
}

}  // namespace quillet::link::relay

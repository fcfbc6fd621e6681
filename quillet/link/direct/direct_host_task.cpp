#include "quillet/link/direct/direct_host_task.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/direct/offer_addresses.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/proto/host_msg.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::direct {
namespace {

const base::log::Target kLog{"quillet_link::direct"};

namespace log = base::log;
using base::Awaitable;

// Nothing reads the letters: the datagram only opens our NAT and firewall
// towards the controller, and its endpoint drops it as not QUIC.
constexpr std::array<std::uint8_t, 4> kPunch{0x00, 'q', 'l', 't'};

log::Fields session_field(std::uint64_t id) { return {log::field("session_id", id)}; }

std::string addresses_text(const std::vector<udp::endpoint>& list) {
  std::string out = "[";
  for (const auto& ep : list) {
    if (out.size() > 1) out += ", ";
    out += quic::endpoint_text(ep);
  }
  return out + "]";
}

std::string rtt_text(const PathWindow& w) {
  const auto min = w.min_rtt();
  return min ? fmt::format("{:.1f}", *min) : std::string("none");
}

// How a round ended.
enum class RoundEnd : std::uint8_t { path_ended, failed, task_over };

// The task's state across rounds; it owns everything the rounds use.
struct Task {
  DirectHostInputs in;
  base::Clock& clock() const { return *in.clock; }
};

// Held from just before the offer goes out to the end of the punch window.
// The controller's fingerprint is registered from the answer to the end of
// the window; connections still queued then are dropped with the channel.
class Registration {
 public:
  Registration(std::shared_ptr<DirectHost> host, Fingerprint client, Handoff to, base::Receiver<quic::Connection> rx)
      : host_(std::move(host)), client_(client), connections_(std::move(rx)) {
    host_->expect(client_, std::move(to));
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    host_->unregister(client_);
    connections_.close();
  }
  base::Receiver<quic::Connection>& connections() { return connections_; }

 private:
  std::shared_ptr<DirectHost> host_;
  Fingerprint client_;
  base::Receiver<quic::Connection> connections_;
};

// The connection that carried the controller's first lane, with that lane.
struct Won {
  quic::Connection connection;
  quic::RecvStream first;
};

Awaitable<std::optional<proto::DirectOffer>> answer_for(base::Receiver<proto::DirectOffer>& offers,
                                                        std::uint32_t round) {
  for (;;) {
    auto offer = co_await offers.recv();
    if (!offer) co_return std::nullopt;
    if (offer->round == round) co_return std::move(*offer);
  }
}

// One handed-over connection: it wins by carrying the controller's first
// lane; one that fails first ends without effect.
Awaitable<void> first_lane(quic::Connection connection, base::Sender<Won> won) {
  auto stream = co_await connection.accept_uni();
  if (!stream) co_return;
  (void)won.try_send(Won{std::move(connection), std::move(*stream)});
}

struct IntakeEvent {
  std::optional<quic::Connection> handed;  // nothing once the channel ended
  std::optional<Won> won;
};

// (Results bound to names first: g++ 12 destroys a temporary inside a
// co_await expression twice.)
Awaitable<IntakeEvent> next_handed(base::Receiver<quic::Connection>& rx) {
  auto handed = co_await rx.recv();
  co_return IntakeEvent{.handed = std::move(handed)};
}
Awaitable<IntakeEvent> next_won(base::Receiver<Won>& rx) {
  auto won = co_await rx.recv();
  co_return IntakeEvent{.won = std::move(won)};
}

// Every connection handed over waits for its first lane in a task of its
// own; the first lane wins. The other connections go with their tasks.
Awaitable<std::optional<Won>> intake(base::Receiver<quic::Connection>& handed, base::Random& random) {
  auto ex = co_await base::asio::this_coro::executor;
  base::TaskGroup takers(ex);
  auto [won_tx, won_rx] = base::channel<Won>(ex, 1);
  bool handed_open = true;
  for (;;) {
    std::vector<Awaitable<IntakeEvent>> waits;
    if (handed_open) waits.push_back(next_handed(handed));
    waits.push_back(next_won(won_rx));
    auto event = (co_await base::select(std::move(waits), random)).value;
    if (event.won) {
      co_await takers.close();
      co_return std::move(event.won);
    }
    if (event.handed) {
      takers.spawn(first_lane(std::move(*event.handed), won_tx), "direct intake");
    } else {
      handed_open = false;
    }
  }
}

// 30 bursts, one datagram to every target each, 100 ms apart; then idle
// until the window closes. Send errors don't matter.
Awaitable<std::optional<Won>> punch(std::shared_ptr<quic::PunchSocket> socket, std::vector<udp::endpoint> targets,
                                    base::Clock& clock, base::TimePoint window_end) {
  for (int burst = 0; burst < kPunchBursts; ++burst) {
    if (socket) {
      for (const auto& target : targets) (void)socket->send_to(kPunch, target);
    }
    co_await clock.sleep_for(kPunchInterval);
  }
  co_await clock.sleep_until(window_end);
  co_return std::nullopt;
}

// ---- the established path ----

struct PathEvent {
  enum class Kind : std::uint8_t { tick, echo, failure, ended };
  Kind kind = Kind::ended;
  EchoSample echo{};
  std::optional<base::Error> closed;  // ended: the connection's close
};

Awaitable<PathEvent> tick_at(base::Clock& clock, base::TimePoint at) {
  co_await clock.sleep_until(at);
  co_return PathEvent{.kind = PathEvent::Kind::tick};
}
Awaitable<PathEvent> next_echo(base::Receiver<EchoSample>& echoes) {
  auto echo = co_await echoes.recv();
  if (!echo) co_return PathEvent{.kind = PathEvent::Kind::ended};
  co_return PathEvent{.kind = PathEvent::Kind::echo, .echo = *echo};
}
Awaitable<PathEvent> next_failure(base::WatchReceiver<std::uint64_t>& failures) {
  const bool changed = co_await failures.changed();
  co_return PathEvent{.kind = changed ? PathEvent::Kind::failure : PathEvent::Kind::ended};
}
Awaitable<PathEvent> connection_closed(quic::Connection connection) {
  auto error = co_await connection.closed();
  co_return PathEvent{.kind = PathEvent::Kind::ended, .closed = std::move(error)};
}

void switch_paths(Task& t, const PathSwitcher& switcher, PathSwitch to) {
  const bool direct = to.to == LaneSource::Direct;
  QLOG_INFO_F(kLog,
              (log::Fields{log::field("session_id", t.in.session_id), log::field("to", direct ? "Direct" : "Relay"),
                           log::field("lost", to.lost), log::field("relay_ms", rtt_text(switcher.relay())),
                           log::field("direct_ms", rtt_text(switcher.direct()))}),
              "video and audio switch paths");
  t.in.shared->paths().set_direct_active(direct, to.lost, t.in.feedback.get(), t.in.request_keyframe);
}

// Until the path ends: probes on both paths, echoes into the windows, the
// media path chosen on every tick.
Awaitable<void> run_path(Task& t, const quic::Connection& connection, PathSwitcher& switcher) {
  auto ex = co_await base::asio::this_coro::executor;
  base::Clock& clock = t.clock();
  // Only failures from now on count, and only echoes of this path's probes.
  auto failures = t.in.shared->watch_direct_failures(ex);
  while (t.in.echoes.try_recv()) {
  }
  base::TimePoint next_tick = clock.now();
  for (;;) {
    std::vector<Awaitable<PathEvent>> waits;
    waits.push_back(tick_at(clock, next_tick));
    waits.push_back(next_echo(t.in.echoes));
    waits.push_back(next_failure(failures));
    waits.push_back(connection_closed(connection));
    auto event = (co_await base::select(std::move(waits), *t.in.random)).value;
    const base::TimePoint now = clock.now();
    switch (event.kind) {
      case PathEvent::Kind::tick: {
        // Ticks missed while busy are skipped, not caught up.
        while (next_tick <= now) next_tick += kProbeInterval;
        const std::uint64_t stamp = base::process_micros(clock);
        paths::send_probe(*t.in.shared, *t.in.sealer, false, stamp);
        paths::send_probe(*t.in.shared, *t.in.sealer, true, stamp);
        if (auto to = switcher.on_tick(now)) switch_paths(t, switcher, *to);
        break;
      }
      case PathEvent::Kind::echo: {
        const std::uint64_t at = base::process_micros(clock);
        const double rtt = at > event.echo.t ? static_cast<double>(at - event.echo.t) / 1000.0 : 0.0;
        switcher.on_echo(event.echo.path, rtt, now);
        break;
      }
      case PathEvent::Kind::failure:
        switch_paths(t, switcher, switcher.on_direct_failure(now));
        break;
      case PathEvent::Kind::ended:
        if (event.closed) {
          QLOG_INFO_F(kLog, session_field(t.in.session_id), "direct path closed: {}", event.closed->chain_text());
        }
        co_return;
    }
  }
}

// While a path is installed: however it ends (a cancellation included),
// media goes back to the relay and the path is cleared and closed.
class InstalledPath {
 public:
  InstalledPath(Task& t, quic::Connection connection) : t_(t), connection_(std::move(connection)) {}
  InstalledPath(const InstalledPath&) = delete;
  InstalledPath& operator=(const InstalledPath&) = delete;
  ~InstalledPath() {
    auto& paths = t_.in.shared->paths();
    // Without a line: the switch back is part of the teardown.
    if (switcher.media_path() == LaneSource::Direct) {
      paths.set_direct_active(false, true, t_.in.feedback.get(), t_.in.request_keyframe);
    }
    paths.clear_direct();
    connection_.close(0, "closed");
  }
  PathSwitcher switcher;

 private:
  Task& t_;
  quic::Connection connection_;
};

// Brings the won connection up as the session's direct path and runs it
// until it ends. False when the path couldn't be brought up.
Awaitable<bool> bring_up(Task& t, Won won) {
  auto ex = co_await base::asio::this_coro::executor;
  quic::Connection connection = won.connection;
  QLOG_INFO_F(kLog,
              (log::Fields{log::field("session_id", t.in.session_id),
                           log::field("peer", quic::endpoint_text(connection.remote_address()))}),
              "direct path established");
  // The controller's lanes on it, the first included, reach the same
  // readers as its relay lanes. Dropped last: cancels the acceptor and the
  // writer.
  base::TaskGroup path_tasks(ex);
  path_tasks.spawn(lanes::accept_direct_lanes(connection, t.in.session_id, std::move(won.first), t.in.lanes,
                                              t.clock()),
                   "direct lanes");
  auto opened = co_await lanes::open_lane(connection, t.in.session_id, lanes::LaneKind::control(), t.clock());
  if (!opened) {
    QLOG_WARN_F(kLog, session_field(t.in.session_id), "can't open the direct lanes: {}", opened.error().chain_text());
    connection.close(0, "lanes");
    co_return false;
  }
  auto writer = t.in.shared->paths().install_direct(connection, std::move(*opened));
  InstalledPath installed(t, connection);
  path_tasks.spawn(std::move(writer).run(), "direct writer");
  co_await run_path(t, connection, installed.switcher);
  co_return true;
}

// One round, from gathering to the end of its path.
Awaitable<RoundEnd> run_round(Task& t, std::uint32_t round) {
  auto ex = co_await base::asio::this_coro::executor;
  base::Clock& clock = t.clock();
  const auto& host = t.in.direct_host;
  CandidateSystem system = t.in.candidates;
  if (!system.blocking) system.blocking = ex;
  const std::vector<udp::endpoint> ours =
      co_await gather_candidates(t.in.observed, *host->endpoint(), host->connection(), round, std::move(system));
  QLOG_DEBUG_F(kLog,
               (log::Fields{log::field("session_id", t.in.session_id), log::field("round", round),
                            log::field("ours", addresses_text(ours))}),
               "offering a direct path");

  std::optional<Won> won;
  {
    SlotGuard slot = host->open_slot();
    const proto::HostMsg offer{proto::HostMsg::Direct{proto::DirectOffer{round, socket_addrs_of(ours),
                                                                         host->fingerprint()}}};
    // A session that can't take the offer won't take a path either.
    if (!queue::send_host_msg(*t.in.control, offer)) co_return RoundEnd::task_over;

    auto answered = co_await base::with_timeout(clock, kAnswerWait, answer_for(t.in.offers, round));
    if (!answered || !*answered) co_return RoundEnd::failed;
    const proto::DirectOffer answer = std::move(**answered);

    auto [to, rx] = base::channel<quic::Connection>(ex, 1);
    Registration registration(host, answer.cert, std::move(to), std::move(rx));
    std::vector<udp::endpoint> targets = usable_peer_addresses(endpoints_of(answer.addrs), *host->endpoint());
    QLOG_DEBUG_F(kLog,
                 (log::Fields{log::field("session_id", t.in.session_id), log::field("addrs", addresses_text(targets))}),
                 "punching");

    const base::TimePoint window_end = clock.now() + kPunchWindow;
    std::vector<Awaitable<std::optional<Won>>> window;
    window.push_back(punch(host->punch(), std::move(targets), clock, window_end));
    window.push_back(intake(registration.connections(), *t.in.random));
    won = (co_await base::select(std::move(window), *t.in.random)).value;
    // The registration and the slot end here, won or not.
  }
  if (!won) co_return RoundEnd::failed;
  if (!co_await bring_up(t, std::move(*won))) co_return RoundEnd::failed;
  co_return RoundEnd::path_ended;
}

}  // namespace

Awaitable<void> run_direct_host(DirectHostInputs inputs) {
  Task t{std::move(inputs)};
  if (!co_await t.in.start.recv()) co_return;
  base::Clock& clock = t.clock();
  std::uint32_t round = 0;
  int failed_rounds = 0;
  for (;;) {
    ++round;
    switch (co_await run_round(t, round)) {
      case RoundEnd::task_over:
        co_return;
      case RoundEnd::path_ended:
        failed_rounds = 0;
        co_await clock.sleep_for(kAfterPathEnded);
        break;
      case RoundEnd::failed:
        if (failed_rounds + 1 >= kRoundsBeforeGivingUp) {
          QLOG_INFO_F(kLog, session_field(t.in.session_id),
                      "no direct path (symmetric NAT or a firewall?), staying on the relay");
          co_return;
        }
        QLOG_DEBUG_F(kLog, (log::Fields{log::field("session_id", t.in.session_id), log::field("round", round)}),
                     "no direct path this round");
        co_await clock.sleep_for(failed_rounds == 0 ? kFirstRetry : kSecondRetry);
        ++failed_rounds;
        break;
    }
  }
}

}  // namespace quillet::link::direct

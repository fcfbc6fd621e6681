/*
 * Runs the controller's half of the direct path, one round per offer from the host.
 * establish_direct makes a certificate and loops over the offers; run_round answers each one with
 * our candidates, connects, and keeps the resulting path installed until it closes or a newer
 * offer arrives. connect_direct dials all of the host's addresses at once and returns the first
 * handshake that succeeds. Each wait is a race between coroutines with a common result type, and
 * the offer channel takes part in both of a round's races, so a newer offer cuts a round short. An
 * offer read that way is handed back to the loop through RoundEnd, because it is no longer in the
 * channel.
 */
#include "quillet/link/direct/establish.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/direct/addresses.hpp"
#include "quillet/link/direct/offer_addresses.hpp"
#include "quillet/link/lanes/lane_io.hpp"

namespace quillet::link::direct {
namespace {

const base::log::Target kLog{"quillet_link::direct"};

namespace log = base::log;
using proto::DirectOffer;
using OfferReceiver = std::shared_ptr<base::Receiver<DirectOffer>>;

// A size above 1 means that something already follows the bracket, so the first entry gets no
// comma; an empty list gives "[]".
std::string list_text(std::span<const udp::endpoint> eps) {
  std::string out = "[";
  for (const auto& ep : eps) {
    if (out.size() > 1) out += ", ";
    out += quic::endpoint_text(ep);
  }
  return out + "]";
}

// ---- one connection attempt ----

using Handshake = Result<quic::Connection>;

// Reports its outcome, success or failure, so that connect_direct can count the attempts still
// open. It runs as a task of its own and therefore takes its arguments by value: the shared config
// stays alive as long as the handshake does.
base::Awaitable<void> handshake(std::shared_ptr<quic::Endpoint> endpoint, udp::endpoint target,
                                std::shared_ptr<const quic::ClientConfig> config, base::Sender<Handshake> done) {
  auto connection = co_await endpoint->connect(target, *config);
  (void)done.try_send(std::move(connection));
}

// A finished handshake, or nothing when the deadline passed first.
using AttemptWake = std::optional<Handshake>;

// Each pass of connect_direct's loop starts a fresh wait on the same receiver, hence the shared
// pointer. The result has two layers: an empty optional is left to the deadline, while a failed
// handshake is a filled optional holding an error.
base::Awaitable<AttemptWake> next_handshake(std::shared_ptr<base::Receiver<Handshake>> done) {
  auto next = co_await done->recv();
  // The attempt keeps a sender, so the channel stays open while it waits.
  if (!next) co_return AttemptWake(base::fail("a direct connection attempt ended without an answer"));
  co_return AttemptWake(std::move(*next));
}

// Takes a point in time rather than a duration, so restarting this wait after a failed attempt
// doesn't extend the deadline.
base::Awaitable<AttemptWake> deadline_passes(base::Clock& clock, base::TimePoint at) {
  co_await clock.sleep_until(at);
  co_return std::nullopt;
}

// ---- a round ----

// Something read from the offer channel while connecting or up: a newer
// offer, or nothing once the channel has closed.
struct OfferRead {
  std::optional<DirectOffer> offer;
};

base::Awaitable<OfferRead> read_offer(OfferReceiver offers) {
  // Named first: g++ 12 may destroy a temporary inside a co_await expression twice.
  auto offer = co_await offers->recv();
  co_return OfferRead{std::move(offer)};
}

using Connecting = std::variant<Handshake, OfferRead>;
using Up = std::variant<base::Error, OfferRead>;

// Holds its own reference to the certificate, because connect_direct takes it by reference and may
// be suspended for as long as the handshakes last.
base::Awaitable<Connecting> attempt(std::shared_ptr<quic::Endpoint> endpoint, std::shared_ptr<const DirectCertificate> own,
                                    Fingerprint host, std::vector<udp::endpoint> targets, base::Clock* clock,
                                    base::Random* random) {
  auto made = co_await connect_direct(std::move(endpoint), *own, host, std::move(targets), *clock, *random);
  co_return Connecting(std::move(made));
}

// Gives an offer the same result type as a connection attempt, which the race in run_round needs.
base::Awaitable<Connecting> offer_while_connecting(OfferReceiver offers) {
  auto read = co_await read_offer(std::move(offers));
  co_return Connecting(std::move(read));
}

base::Awaitable<Up> connection_closes(quic::Connection connection) {
  auto why = co_await connection.closed();
  co_return Up(std::move(why));
}

base::Awaitable<Up> offer_while_up(OfferReceiver offers) {
  auto read = co_await read_offer(std::move(offers));
  co_return Up(std::move(read));
}

// How a round ended: with a newer offer to handle next, with the offer
// channel closed (the task ends), or with neither (wait for the next offer).
struct RoundEnd {
  // Never set together with channel_closed: after() fills one or the other, and every other end of
  // a round leaves both at their defaults.
  std::optional<DirectOffer> pending;
  bool channel_closed = false;
};

RoundEnd after(OfferRead read) {
  if (read.offer) return RoundEnd{std::move(read.offer), false};
  return RoundEnd{std::nullopt, true};
}

// What every round uses, held by the task.
struct Task {
  udp::endpoint observed;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::uint64_t session_id;
  std::shared_ptr<paths::SessionShared> session;
  lanes::LaneSenders senders;
  // Shared because every race starts a new coroutine that reads from it, while the task keeps it
  // for the next round.
  OfferReceiver offers;
  AnswerSink answer;
  DirectSurroundings surroundings;
  // Made once for the whole task, so the answers of all rounds carry the same fingerprint.
  std::shared_ptr<const DirectCertificate> certificate;

  [[nodiscard]] log::Fields fields() const { return log::Fields{log::field("session_id", session_id)}; }
};

// The path while it is up, and its teardown in order, also when the task is
// cancelled: the path cleared (sends fall back to the relay), then its tasks
// dropped, then the connection closed.
class InstalledPath {
 public:
  InstalledPath(std::shared_ptr<paths::SessionShared> session, quic::Connection connection)
      : session_(std::move(session)), connection_(std::move(connection)) {}
  // A copy would run the teardown twice and clear a path that is still in use.
  InstalledPath(const InstalledPath&) = delete;
  InstalledPath& operator=(const InstalledPath&) = delete;
  ~InstalledPath() {
    session_->paths().clear_direct();
    // Emptied by hand because members are destroyed only after this body: left to that, the lane
    // and writer tasks would still be running when the connection closes.
    tasks_.clear();
    connection_.close(0, "closed");
  }
  void run(base::TaskHandle task) { tasks_.push_back(std::move(task)); }

 private:
  std::shared_ptr<paths::SessionShared> session_;
  quic::Connection connection_;
  std::vector<base::TaskHandle> tasks_;
};

// Handles one offer from answer to teardown. Failures are logged here and end in an empty
// RoundEnd, so the loop simply waits for the host's next offer; there is no retry on this side.
base::Awaitable<RoundEnd> run_round(Task& t, DirectOffer offer) {
  base::Clock& clock = *t.surroundings.clock;
  const quic::Connection relay = t.session->relay();
  // A copy, since gathering consumes its argument and later rounds need the original.
  CandidateSystem system = t.surroundings.candidates;
  const auto ours = co_await gather_candidates(t.observed, *t.endpoint, relay, offer.round, std::move(system));
  const auto theirs = endpoints_of(offer.addrs);
  QLOG_DEBUG_F(kLog,
               (log::Fields{log::field("session_id", t.session_id), log::field("round", offer.round),
                            log::field("ours", list_text(ours)), log::field("theirs", list_text(theirs))}),
               "the host offers a direct path");
  // Sent before connecting: the host needs our fingerprint and addresses to expect the connection.
  // The answer goes out even if none of the host's addresses turns out to be usable.
  t.answer(DirectOffer{offer.round, socket_addrs_of(ours), t.certificate->fingerprint});
  // May come back empty; connect_direct then fails at once and the round ends.
  auto targets = usable_peer_addresses(theirs, *t.endpoint);

  std::vector<base::Awaitable<Connecting>> connecting;
  connecting.push_back(attempt(t.endpoint, t.certificate, offer.cert, std::move(targets), t.surroundings.clock,
                               t.surroundings.random));
  connecting.push_back(offer_while_connecting(t.offers));
  auto connected = co_await base::select(std::move(connecting), *t.surroundings.random);
  // A newer offer makes this round obsolete. The attempt is abandoned, and dropping it cancels its
  // handshakes.
  if (auto* read = std::get_if<OfferRead>(&connected.value)) co_return after(std::move(*read));
  auto& made = std::get<Handshake>(connected.value);
  if (!made) {
    QLOG_DEBUG_F(kLog, t.fields(), "no direct path this round: {}", made.error().chain_text());
    co_return RoundEnd{};
  }
  quic::Connection connection = std::move(*made);

  // The host keeps the first connection that carries a lane: this one tells
  // it which of ours we kept.
  auto control = co_await lanes::open_lane(connection, t.session_id, proto::LaneKind::control(), clock);
  if (!control) {
    QLOG_DEBUG_F(kLog, t.fields(), "can't open the direct lanes: {}", control.error().chain_text());
    // Closed explicitly because no InstalledPath owns the connection yet.
    connection.close(0, "lanes");
    co_return RoundEnd{};
  }
  QLOG_INFO_F(kLog,
              (log::Fields{log::field("session_id", t.session_id),
                           log::field("peer", quic::endpoint_text(connection.remote_address()))}),
              "direct path established");

  const auto ex = co_await base::asio::this_coro::executor;
  // Created before anything is spawned or installed, so every way out from here on, cancellation
  // included, runs the teardown.
  InstalledPath path(t.session, connection);
  path.run(base::spawn(ex, lanes::accept_direct_lanes(connection, t.session_id, std::nullopt, t.senders, clock),
                       "direct lanes"));
  // Installing takes over the Control lane and hands back the writer, which does its work only
  // once it is spawned below.
  auto writer = t.session->paths().install_direct(connection, std::move(*control));
  path.run(base::spawn(ex, std::move(writer).run(), "direct writer"));

  std::vector<base::Awaitable<Up>> up;
  up.push_back(connection_closes(connection));
  up.push_back(offer_while_up(t.offers));
  auto ended = co_await base::select(std::move(up), *t.surroundings.random);
  // A newer offer replaces even a working path. The path is local to this function, so it is torn
  // down before the loop starts the next round.
  if (auto* read = std::get_if<OfferRead>(&ended.value)) co_return after(std::move(*read));
  QLOG_INFO_F(kLog, t.fields(), "direct path closed: {}", std::get<base::Error>(ended.value).chain_text());
  co_return RoundEnd{};
}

}  // namespace

// Races one handshake per target under a single deadline. The first success wins at once; a
// failure is only remembered, so an unreachable address doesn't hold up the others.
base::Awaitable<Result<quic::Connection>> connect_direct(std::shared_ptr<quic::Endpoint> endpoint,
                                                         const DirectCertificate& own, const Fingerprint& host,
                                                         std::vector<udp::endpoint> targets, base::Clock& clock,
                                                         base::Random& random) {
  auto config = direct_client_config(own, host);
  if (!config) co_return std::unexpected(std::move(config).error());
  const auto shared_config = std::make_shared<const quic::ClientConfig>(std::move(*config));
  // Fixed once for all attempts: if one fails after 3 s, the rest keep only what is left of the
  // time.
  const auto deadline = clock.now() + kConnectDeadline;

  const auto ex = co_await base::asio::this_coro::executor;
  // Unbounded, so an attempt that finishes between two waits can still deliver its result without
  // blocking.
  auto [done_tx, done_rx] = base::unbounded_channel<Handshake>(ex);
  auto done = std::make_shared<base::Receiver<Handshake>>(std::move(done_rx));
  // Dropped however the attempt ends: handshakes still running are cancelled.
  std::vector<base::TaskHandle> handshakes;
  handshakes.reserve(targets.size());
  for (const auto& target : targets) {
    handshakes.push_back(base::spawn(ex, handshake(endpoint, target, shared_config, done_tx), "direct attempt"));
  }

  // Returned as it stands when there are no targets, since the loop then doesn't run.
  base::Error last_error("the host has no usable address");
  // Each pass uses up one finished attempt. With three targets, two failures lead to a third pass;
  // if that fails as well, its error is the one returned.
  for (std::size_t left = handshakes.size(); left > 0; --left) {
    std::vector<base::Awaitable<AttemptWake>> waits;
    waits.push_back(next_handshake(done));
    waits.push_back(deadline_passes(clock, deadline));
    auto woke = co_await base::select(std::move(waits), random);
    if (!woke.value) co_return base::fail("timed out connecting the direct path");
    // The first dereference removes the race's optional, the second takes the connection out of
    // the result. Returning drops the handles, which cancels the slower handshakes.
    if (*woke.value) co_return std::move(**woke.value);
    last_error = std::move(*woke.value).error();
  }
  co_return std::unexpected(std::move(last_error));
}

base::Awaitable<void> establish_direct(udp::endpoint observed, std::shared_ptr<quic::Endpoint> endpoint,
                                       std::uint64_t session_id, std::shared_ptr<paths::SessionShared> session,
                                       lanes::LaneSenders senders, base::Receiver<proto::DirectOffer> offers,
                                       AnswerSink answer, DirectSurroundings surroundings) {
  // Done before the first offer is read: without a certificate no answer is possible, so the task
  // ends and the session goes on without a direct path.
  auto certificate = surroundings.make_certificate();
  if (!certificate) {
    QLOG_WARN_F(kLog, (log::Fields{log::field("session_id", session_id)}), "direct paths are unavailable: {}",
                certificate.error().chain_text());
    co_return;
  }
  // Gathering enumerates interfaces on a blocking worker; without an
  // enumerator it fails at once and may run anywhere.
  if (!surroundings.candidates.blocking) surroundings.candidates.blocking = co_await base::asio::this_coro::executor;

  // The values are matched to Task's fields by position, so their order has to follow the
  // declaration.
  Task t{observed,
         std::move(endpoint),
         session_id,
         std::move(session),
         std::move(senders),
         std::make_shared<base::Receiver<DirectOffer>>(std::move(offers)),
         std::move(answer),
         std::move(surroundings),
         std::make_shared<const DirectCertificate>(std::move(*certificate))};
  std::optional<DirectOffer> pending;
  for (;;) {
    // Empties pending while taking it, so an offer carried over from the last round is handled
    // exactly once and ahead of whatever is still in the channel.
    std::optional<DirectOffer> offer = std::exchange(pending, std::nullopt);
    if (!offer) {
      auto next = co_await read_offer(t.offers);
      // Nothing was read because the channel has closed; no further offer can come, so the task is
      // done.
      if (!next.offer) co_return;
      offer = std::move(next.offer);
    }
    auto end = co_await run_round(t, std::move(*offer));
    if (end.channel_closed) co_return;
    // If offer 2 arrives while the path of offer 1 is up, it lands here and the next pass answers
    // it without reading the channel.
    pending = std::move(end.pending);
  }
}

}  // namespace quillet::link::direct

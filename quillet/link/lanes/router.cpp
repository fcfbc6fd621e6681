/*
 * Sorts the streams and datagrams of a connection into per-session channels. One acceptor loop
 * serves both relay and direct connections and differs just in the two callbacks it is given: the
 * relay's look the session up in the router's table, the direct ones compare against a single id.
 * Streams pass through a header reader first, so lanes can arrive in another order than they were
 * accepted. The router's mutex covers its table and its parked lanes together, so a lane is either
 * delivered to a registered session or parked for a later one. A session's channels must be
 * complete before it registers, because registering delivers parked lanes at once.
 */
#include "quillet/link/lanes/router.hpp"

#include <functional>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/select.hpp"
#include "quillet/proto/lane_header.hpp"
#include "quillet/base/timeout.hpp"

namespace quillet::link::lanes {
namespace {

// The kind is the last byte of the datagram header, right after the 8-byte session id.
constexpr std::size_t kDatagramKind = proto::kDatagramHeaderSize - 1;

using LaneSink = std::function<void(LaneHeader)>;
using DatagramSink = std::function<void(Bytes)>;

// Reads one stream's header in a task of the acceptor's group and hands the lane on.
void start_header_reader(const base::TaskGroup& readers, quic::RecvStream stream,
                         std::shared_ptr<const LaneSink> sink, base::Clock& clock) {
  // The task owns the stream and a share of the sink, but holds the clock by reference, so the
  // clock must outlive the readers.
  readers.spawn(
      [stream = std::move(stream), sink = std::move(sink), &clock]() mutable -> base::Awaitable<void> {
        auto header = co_await read_lane_header(std::move(stream), clock);
        if (header) (*sink)(std::move(*header));
      },
      "lane header reader");
}

// The acceptor loop of one connection: every incoming stream gets a header
// reader, every datagram goes to `datagrams`, until the connection ends.
// The header readers still running end with it.
base::Awaitable<void> accept_lanes(quic::Connection connection, std::optional<quic::RecvStream> first,
                                   LaneSink lanes, DatagramSink datagrams, base::Clock& clock) {
  auto ex = co_await base::asio::this_coro::executor;
  auto sink = std::make_shared<const LaneSink>(std::move(lanes));
  base::TaskGroup readers(ex);
  if (first) start_header_reader(readers, std::move(*first), sink, clock);
  // Both loops capture this coroutine's locals by reference. That holds because they are awaited
  // below, before the frame goes away.
  auto accept_streams = [&]() -> base::Awaitable<bool> {
    for (;;) {
      auto stream = co_await connection.accept_uni();
      if (!stream) co_return true;
      start_header_reader(readers, std::move(*stream), sink, clock);
    }
  };
  auto read_datagrams = [&]() -> base::Awaitable<bool> {
    for (;;) {
      auto datagram = co_await connection.read_datagram();
      if (!datagram) co_return true;
      datagrams(std::move(*datagram));
    }
  };
  // select, not ||: stopped while both branches were between two waits,
  // || ends with "multiple exceptions", which reads as a failed task, where
  // select ends with the cancellation it is.
  std::vector<base::Awaitable<bool>> branches;
  branches.push_back(accept_streams());
  branches.push_back(read_datagrams());
  // Either loop returns once its accept or read fails, and the first to return ends the select and
  // with it the other loop.
  auto selecting = base::select(std::move(branches));
  (void)co_await std::move(selecting);
  co_await readers.close();
}

}  // namespace

void deliver_lane(LaneSenders& senders, LaneKind kind, quic::RecvStream stream, LaneSource source) {
  proto::deliver_lane(senders.lanes, kind, std::move(stream), source,
                      [](quic::RecvStream& s, std::uint64_t code) { s.stop(code); });
}

void route_datagram(LaneSenders& senders, Bytes datagram, LaneSource source) {
  // This check also protects the index into the kind byte below.
  if (datagram.size() < proto::kDatagramHeaderSize) return;
  switch (datagram[kDatagramKind]) {
    // try_send doesn't wait, so a session that reads slowly loses its newest datagrams instead of
    // holding up the acceptor for others.
    case 0: (void)senders.audio.try_send(std::move(datagram)); break;
    case 1: (void)senders.control.try_send(ControlDatagram{source, std::move(datagram)}); break;
    default: break;
  }
}

// ---- LaneRouter ----

std::shared_ptr<LaneRouter> LaneRouter::create(base::Executor ex, quic::Connection connection, base::Clock& clock) {
  auto router = std::make_shared<LaneRouter>(ex, clock);
  // The router holds the acceptor's handle, so callbacks with a strong pointer would form a cycle
  // and keep both alive. Once the router is gone, a late lane or datagram finds no target.
  std::weak_ptr<LaneRouter> weak = router;
  auto on_lane = [weak](LaneHeader lane) {
    if (auto r = weak.lock()) r->on_lane(std::move(lane));
  };
  auto on_datagram = [weak](Bytes d) {
    if (auto r = weak.lock()) r->on_datagram(std::move(d));
  };
  auto task = base::spawn(ex, accept_lanes(std::move(connection), std::nullopt, on_lane, on_datagram, clock),
                          "relay lane acceptor");
  // The acceptor may already be running and calling into the router, so the handle is stored under
  // the mutex.
  std::lock_guard lock(router->mutex_);
  router->acceptor_ = std::move(task);
  return router;
}

void LaneRouter::close() {
  // Declared outside the inner block so that the handle is destroyed, which stops the task, after
  // the mutex is released. The acceptor's callbacks take the same mutex.
  base::TaskHandle acceptor;
  {
    std::lock_guard lock(mutex_);
    acceptor = std::move(acceptor_);
  }
}

std::size_t LaneRouter::registered() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::size_t LaneRouter::parked() const {
  std::lock_guard lock(mutex_);
  return parked_.size();
}

void LaneRouter::on_lane(LaneHeader lane) {
  std::vector<quic::RecvStream> dropped;  // stopped outside the lock
  {
    std::lock_guard lock(mutex_);
    if (auto it = sessions_.find(lane.session_id); it != sessions_.end()) {
      deliver_lane(it->second.senders, lane.kind, std::move(lane.stream), LaneSource::Relay);
      return;
    }
    const auto now = clock_.now();
    // Lanes are parked in arrival order, so the front is the oldest and the loop can stop at the
    // first one worth keeping. A lane exactly 10 s old stays. With 16 fresh lanes parked, one is
    // removed to leave 15, and the new one makes 16 again.
    while (!parked_.empty()) {
      const bool expired = now - parked_.front().arrival > kParkedLaneLife;
      if (!expired && parked_.size() < kParkedLanes) break;
      dropped.push_back(std::move(parked_.front().stream));
      parked_.pop_front();
    }
    parked_.push_back(ParkedLane{now, lane.session_id, lane.kind, std::move(lane.stream)});
  }
  for (auto& s : dropped) s.stop(0);
}

void LaneRouter::on_datagram(Bytes datagram) {
  const auto id = proto::session_id_of(datagram);
  if (!id) return;
  std::lock_guard lock(mutex_);
  if (auto it = sessions_.find(*id); it != sessions_.end()) {
    route_datagram(it->second.senders, std::move(datagram), LaneSource::Relay);
  }
}

std::uint64_t LaneRouter::add(std::uint64_t session_id, const LaneSenders& senders) {
  // Declared before the lock, so it is destroyed after it: locals go in reverse order. Swapping
  // the two lines would run the old senders' destructors under the mutex.
  std::optional<Registration> replaced;  // its senders dropped outside the lock
  std::lock_guard lock(mutex_);
  const std::uint64_t token = next_token_++;
  auto [it, fresh] = sessions_.try_emplace(session_id, Registration{senders, token});
  if (!fresh) {
    replaced.emplace(std::exchange(it->second, Registration{senders, token}));
  }
  // Parked lanes are delivered under the same lock as the registration, so a lane arriving now
  // can't overtake them. The others keep their order, which the pruning in on_lane relies on.
  std::deque<ParkedLane> kept;
  for (auto& p : parked_) {
    if (p.session_id == session_id) {
      deliver_lane(it->second.senders, p.kind, std::move(p.stream), LaneSource::Relay);
    } else {
      kept.push_back(std::move(p));
    }
  }
  parked_.swap(kept);
  return token;
}

void LaneRouter::remove(std::uint64_t session_id) {
  std::optional<Registration> gone;
  std::lock_guard lock(mutex_);
  if (auto node = sessions_.extract(session_id)) gone.emplace(std::move(node.mapped()));
}

void LaneRouter::remove(std::uint64_t session_id, std::uint64_t token) {
  std::optional<Registration> gone;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  // If token 1 was replaced by token 2, the first session's destructor arrives here with 1 and
  // must leave the newer registration alone.
  if (it == sessions_.end() || it->second.token != token) return;
  gone.emplace(std::move(it->second));
  sessions_.erase(it);
}

// ---- SessionLanes ----

SessionLanes SessionLanes::create(std::shared_ptr<LaneRouter> router, std::uint64_t session_id) {
  const auto& ex = router->executor();
  SessionLanes s;
  s.session_id_ = session_id;
  for (std::size_t i = 0; i < proto::kLaneCount; ++i) {
    auto [tx, rx] = base::unbounded_channel<IncomingLane>(ex);
    s.senders_.lanes[i] = std::move(tx);
    s.lanes_[i] = std::move(rx);
  }
  auto [audio_tx, audio_rx] = base::channel<Bytes>(ex, kAudioDatagramQueue);
  auto [control_tx, control_rx] = base::channel<ControlDatagram>(ex, kControlDatagramQueue);
  s.senders_.audio = std::move(audio_tx);
  s.senders_.control = std::move(control_tx);
  s.audio_ = std::move(audio_rx);
  s.control_ = std::move(control_rx);
  // The router gets copies of the senders, and the session keeps its own for a direct acceptor.
  // The token ties the later removal to this registration.
  const std::uint64_t token = router->add(session_id, s.senders_);
  s.registration_ = std::make_unique<Unregister>(std::move(router), session_id, token);
  return s;
}

// registration_ is the last member and so is destroyed first: the session leaves the router before
// its receivers go.
SessionLanes::~SessionLanes() = default;

// ---- direct connections and waits ----

base::Awaitable<void> accept_direct_lanes(quic::Connection connection, std::uint64_t session_id,
                                          std::optional<quic::RecvStream> first, LaneSenders senders,
                                          base::Clock& clock) {
  auto shared = std::make_shared<LaneSenders>(std::move(senders));
  auto on_lane = [shared, session_id](LaneHeader lane) {
    if (lane.session_id != session_id) {
      lane.stream.stop(0);
      return;
    }
    deliver_lane(*shared, lane.kind, std::move(lane.stream), LaneSource::Direct);
  };
  auto on_datagram = [shared, session_id](Bytes d) {
    // A datagram too short to hold an id yields an empty optional, which differs from any id and
    // is dropped here as well.
    if (proto::session_id_of(d) != session_id) return;
    route_datagram(*shared, std::move(d), LaneSource::Direct);
  };
  co_await accept_lanes(std::move(connection), std::move(first), on_lane, on_datagram, clock);
}

base::Awaitable<base::Result<IncomingLane>> await_peer_lane(base::Receiver<IncomingLane>& lanes,
                                                           base::TimePoint deadline, base::Clock& clock) {
  // A deadline already passed gives a wait of zero, not a negative one.
  const auto left = std::max(base::Duration::zero(), deadline - clock.now());
  auto got = co_await base::with_timeout(clock, left, lanes.recv());
  // Two layers: the outer result fails when time runs out, while an empty inner value means that
  // the channel has closed.
  if (!got) co_return base::fail("the peer didn't open its lane");
  if (!*got) co_return base::fail("the session ended");
  co_return std::move(**got);
}

}  // namespace quillet::link::lanes

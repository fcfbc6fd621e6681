#include "tools/relay/server.hpp"

#include <malloc.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/quic/config.hpp"
#include "quillet/link/relay/connect_attempt.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/handshake.hpp"
#include "quillet/proto/lane_header.hpp"
#include "quillet/proto/relay_msg.hpp"
#include "tools/relay/code_store.hpp"
#include "tools/relay/connection_limits.hpp"
#include "tools/relay/directory.hpp"
#include "tools/relay/lane_budget.hpp"
#include "tools/relay/warn_limit.hpp"

namespace quillet::tools::relay {
namespace {

const base::log::Target kLog{"quillet_relay"};

using base::Awaitable;
using base::Result;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kHelloWait = 8s;
// The carrier's copy buffer starts small and grows with the data.
constexpr std::size_t kLaneBufferFirst = 2 * 1024;
constexpr auto kExpirySweep = 1min;
constexpr auto kLaneSweep = 250ms;
constexpr auto kTidyTick = 1s;
// Free heap worth giving back: below it, trimming costs more than it returns.
constexpr std::size_t kTrimAbove = 32 << 20;

proto::SocketAddr socket_addr(const quic::udp::endpoint& raw) {
  auto ep = quic::unmapped(raw);
  if (ep.address().is_v4()) return {proto::SocketAddrV4{ep.address().to_v4().to_bytes(), ep.port()}};
  return {proto::SocketAddrV6{ep.address().to_v6().to_bytes(), ep.port()}};
}

proto::IpAddr ip_addr(const quic::udp::endpoint& raw) {
  auto ep = quic::unmapped(raw);
  if (ep.address().is_v4()) return {proto::IpAddr::V4{ep.address().to_v4().to_bytes()}};
  return {proto::IpAddr::V6{ep.address().to_v6().to_bytes()}};
}

Secret16 plain(const proto::RelaySecret& s) {
  Secret16 out;
  std::copy(s.span().begin(), s.span().end(), out.begin());
  return out;
}

proto::RelaySecret wrapped(const Secret16& s) { return proto::RelaySecret(std::span<const std::uint8_t, 16>(s)); }

template <class Msg>
Bytes frame_of(const Msg& msg) {
  Bytes buf;
  proto::encode_frame(buf, msg);
  return buf;
}

}  // namespace

quic::TransportConfig relay_transport() {
  quic::TransportConfig t;
  t.max_remote_bidi_streams = 1;  // the control stream
  // Lanes a connection sends at once: as many as a session may open on a
  // direct path, far more than its control and bulk lanes, four file
  // fetches and the video frames on their way, which a host's sessions
  // share. A sender past it waits for a lane to end, as on a direct path.
  t.max_remote_uni_streams = 256;
  t.keep_alive = std::chrono::milliseconds(0);
  // A lane's window grows while its receiver keeps up; one whose receiver
  // stalls holds little, so a few stalled lanes leave room for the others.
  t.stream_receive_window = 256 * 1024;
  t.stream_receive_window_max = 2 * 1024 * 1024;
  // A host at its most (16 sessions, each copying 4 files toward a reader
  // on a slow link) holds a lane's first window of each file here, 16 MiB,
  // and the session budget lets such lanes hold 24 MiB (LaneBudgetLimits).
  // The stack hands a window back only once half of it is free: what waits
  // unread must stay below half, with room for the sessions that read, or
  // the host stops on every lane. The lane ledger, not the window, bounds
  // what the relay holds.
  t.receive_window = 64 * 1024 * 1024;
  t.send_window = 4 * 1024 * 1024;
  t.datagram_receive_buffer = 256 * 1024;  // read at once and passed on
  // Bytes a peer sends past gaps hold what an honest path can have in
  // flight at most, not the whole window.
  t.reading_held = quic::kHonestReadingBound;
  return t;
}

namespace {

// The control stream: its queue, the frames in the writer's hands, and what
// waits to go out (below the bound when the next ones are written).
std::uint64_t control_bytes(const RelayOptions& o) {
  const std::uint64_t frame = proto::kFramePrefixSize + proto::kServerFrameLimit;
  return kControlQueue * frame + kControlBatch + frame + o.control_unsent + kControlBatch + frame;
}

}  // namespace

std::uint64_t worst_case_bytes_per_connection(const RelayOptions& o) {
  const auto& t = o.transport;
  return std::max(t.receive_window, t.receive_window_max) + t.send_window + t.datagram_receive_buffer +
         t.datagram_send_buffer + control_bytes(o);
}

std::uint64_t most_unproven_handshakes(const RelayOptions& o, bool one_network) {
  const Rate rate = one_network ? o.handshakes.unproven_per_network : o.handshakes.unproven;
  // A handshake that never completes ends at the idle timeout.
  const double seconds = std::chrono::duration<double>(o.transport.idle_timeout).count();
  return static_cast<std::uint64_t>(rate.burst + rate.per_second * seconds);
}

// What waits in a peer's control queue, frames and bytes: never below what
// waits, as it grows before a frame is queued and shrinks once the writer
// took it.
struct Queued {
  std::atomic<std::size_t> frames{0};
  std::atomic<std::size_t> bytes{0};
  void add(std::size_t size) {
    ++frames;
    bytes += size;
  }
  void remove(std::size_t count, std::size_t size) {
    frames -= count;
    bytes -= size;
  }
};

// Frames for a peer's control stream, counted so that a Connect can tell
// whether its host has room for one more Incoming without sending it.
class ControlQueue {
 public:
  ControlQueue() = default;
  ControlQueue(base::Sender<Bytes> tx, std::shared_ptr<Queued> queued) : tx_(std::move(tx)), queued_(std::move(queued)) {}

  // Room for a frame of `size` bytes, less the last `reserve` of the
  // queue's kControlQueue frames and its bytes in that proportion.
  [[nodiscard]] bool has_room(std::size_t size, std::size_t reserve) const {
    if (!queued_) return false;
    const std::size_t frames = kControlQueue - std::min(reserve, kControlQueue);
    const std::size_t bytes = kControlQueueBytes / kControlQueue * frames;
    return queued_->frames < frames && queued_->bytes + size <= bytes;
  }
  // What waits in it.
  [[nodiscard]] std::size_t bytes() const { return queued_ ? queued_->bytes.load() : 0; }
  // Queues `frame` without waiting; it stays the caller's unless sent.
  base::TrySend offer(Bytes& frame) {
    if (!queued_) return base::TrySend::closed;
    const std::size_t size = frame.size();
    queued_->add(size);
    const auto sent = tx_.offer(frame);
    if (sent != base::TrySend::sent) queued_->remove(1, size);
    return sent;
  }
  // Waits for room; false when the writer is gone.
  base::Awaitable<bool> send(Bytes frame) {
    struct Count {
      std::shared_ptr<Queued> queued;
      std::size_t size;
      bool sent = false;
      ~Count() {
        if (!sent) queued->remove(1, size);
      }
    } count{queued_, frame.size()};
    queued_->add(count.size);
    count.sent = co_await tx_.send(std::move(frame));
    co_return count.sent;
  }

 private:
  base::Sender<Bytes> tx_;
  std::shared_ptr<Queued> queued_;
};

struct Relay::State {
  struct Peer {
    quic::Connection conn;
    ControlQueue out;  // frames for its control stream
    quic::udp::endpoint remote;
    // Its requests, read under the mutex while the peer is in `peers`.
    const quic::RecvStream* control = nullptr;
    // What its connection's own buffers hold: answers and datagrams on their
    // way, requests not yet read, and what the stack took reading its
    // packets beyond its state. What the stack keeps for sending to it is
    // for the lanes others send it, and no doing of its own.
    [[nodiscard]] std::uint64_t buffered() const {
      const std::size_t stack = conn.stack_bytes_read();
      return out.bytes() + conn.datagram_bytes_queued() + (control ? control->unread() : 0) +
             (stack > kStackAllowance ? stack - kStackAllowance : 0);
    }
  };
  // What a lane carried holds, read by the sweep for the ledger.
  struct LaneProbe {
    const quic::RecvStream& in;
    const LaneKey& key;
    const quic::SendStream* out = nullptr;  // guarded by mutex; once open
    std::atomic<std::size_t> buffer{0};     // its copy buffer
    // Its wait for its receiver in the session budget, while one counts
    // there and its sender may send more; or, its sender ended, whether one
    // does. Guarded by mutex.
    std::optional<LaneBudget::WaitId> wait;
    bool ended_wait = false;
    [[nodiscard]] std::uint64_t bytes() const { return kLaneState + buffer + in.unread() + (out ? out->held() : 0); }
  };

  State(base::Random& r, RelayOptions o, std::unique_ptr<CodeStore> s)
      : options(o),
        clock(*o.clock),
        store(std::move(s)),
        directory(r, o.limits),
        budget(o.lane_budget),
        ledger(o.memory),
        gate(o.handshakes, o.clock->now()),
        pacer(o.churn),
        connections(o.connections) {}

  const RelayOptions options;
  base::Clock& clock;
  std::mutex mutex;
  std::unique_ptr<CodeStore> store;  // guarded by mutex; may be null
  Directory directory;              // guarded by mutex
  LaneBudget budget;                // guarded by mutex
  LaneLedger ledger;                // guarded by mutex
  std::map<LaneLedger::LaneId, LaneProbe*> lanes;  // guarded by mutex: every lane the ledger counts
  WarnLimiter warnings;             // guarded by mutex
  HandshakeGate gate;               // guarded by mutex
  ChurnPacer pacer;                 // guarded by mutex
  // Streams waiting for their turn (ChurnPacer), by the connection that
  // opened them: what they hold counts as its buffers. Guarded by mutex.
  std::multimap<ConnId, const quic::RecvStream*> awaiting_turn;
  std::map<ConnId, Peer> peers;     // guarded by mutex
  ConnId next_id = 1;               // guarded by mutex
  ConnectionLimits connections;     // guarded by mutex
  std::uint64_t lane_sweeps = 0;    // guarded by mutex
  std::uint64_t lane_headers = 0;   // guarded by mutex: lane headers read so far
  std::shared_ptr<quic::Endpoint> endpoint;
  base::GroupSpawner tasks;  // the relay's group: every task below runs in it

  std::optional<Peer> peer(ConnId id) {
    std::lock_guard lock(mutex);
    auto it = peers.find(id);
    if (it == peers.end()) return std::nullopt;
    return it->second;
  }
  // A warning, unless one of its kind was written less than a minute ago;
  // those held back are counted on the next line.
  void warn(std::string_view what) {
    std::optional<std::size_t> held;
    {
      std::lock_guard lock(mutex);
      held = warnings.allow(what, clock.now());
    }
    if (!held) return;
    if (*held == 0) {
      QLOG_WARN(kLog, "{}", what);
    } else {
      QLOG_WARN(kLog, "{} (and {} more in the last minute)", what, *held);
    }
  }
  void drop_unread(quic::Connection conn) {
    warn("dropping a peer that doesn't read its control stream");
    conn.close(0, "control stream backlog");
  }
  // A frame for another peer than the one asking: not sent when its queue
  // is full, as that peer's own writer drops it if it doesn't read.
  void deliver(ConnId to, Bytes frame) {
    auto p = peer(to);
    if (p && p->out.offer(frame) == base::TrySend::full) {
      QLOG_DEBUG(kLog, "a peer's control queue is full: a message for it is not sent");
    }
  }
  std::optional<quic::Connection> route(ConnId from, std::uint64_t session_id) {
    std::lock_guard lock(mutex);
    auto to = directory.route(from, session_id);
    if (!to) return std::nullopt;
    auto it = peers.find(*to);
    if (it == peers.end()) return std::nullopt;
    return it->second.conn;
  }
};

namespace {

using State = Relay::State;

// Tasks of one peer, stopped when the peer's own task ends however it ends.
struct PeerTasks {
  std::vector<base::AbortHandle> tasks;
  PeerTasks() = default;
  PeerTasks(const PeerTasks&) = delete;
  PeerTasks& operator=(const PeerTasks&) = delete;
  ~PeerTasks() {
    for (auto& t : tasks) t.abort();
  }
  void add(base::AbortHandle t) {
    std::erase_if(tasks, [](const auto& h) { return h.finished(); });
    tasks.push_back(std::move(t));
  }
};

// How a lane's carrying ended.
enum LaneEnd { kSenderEnded = 0, kReceiverGone = 1 };

// One lane's standing in its session's budget: each wait for the receiver
// counts while it lasts, with as much of the sender's window as the lane may
// hold by then; a sweep may cut the lane while it waits.
struct LaneWaits {
  State& s;
  LaneKey key;
  quic::RecvStream& in;
  quic::SendStream* out = nullptr;  // once open
  std::uint64_t read = 0;           // bytes taken from the sender so far
  base::Sender<bool> cut_signal;    // ends a wait for the lane's stream
  bool sender_ended = false;        // all of the sender's bytes were taken
  State::LaneProbe probe{in, key};

  // Ends the lane. Stopping the sender's side gives its window back at
  // once; a wait then ends as the far stream is reset, or, waiting for that
  // stream, as it is told to.
  void cut() {
    in.stop(0);
    if (out) out->reset(0);
    (void)cut_signal.try_send(true);
  }

  // Runs `op`, a wait for the receiver, counted as one.
  template <class T>
  Awaitable<T> wait(Awaitable<T> op) {
    if (s.options.lane_budget.lanes == 0) co_return co_await std::move(op);
    const auto& t = s.options.transport;
    // A lane whose sender ended holds none of its window any more, only
    // its bytes here, which its count in the budget bounds.
    const std::uint64_t held =
        sender_ended ? 0 : LaneBudget::window_bound(t.stream_receive_window, t.stream_receive_window_max, read);
    auto cut = [this] { this->cut(); };
    LaneBudget::WaitId id;
    {
      std::lock_guard lock(s.mutex);
      id = s.budget.begin_wait(key, held, s.clock.now(), cut);
      // What it holds is told at each sweep: its bytes not yet read.
      if (!sender_ended) probe.wait = id;
      probe.ended_wait = sender_ended;
    }
    struct End {
      State& s;
      const LaneKey& key;
      LaneBudget::WaitId id;
      State::LaneProbe& probe;
      ~End() {
        std::lock_guard lock(s.mutex);
        s.budget.end_wait(key, id);
        probe.wait.reset();
        probe.ended_wait = false;
      }
    } end{s, key, id, probe};
    co_return co_await std::move(op);
  }
};

// The far stream failed: a stop from its receiver takes the receiver's code
// back to the sender (a file lane's "too large").
int receiver_gone(quic::RecvStream& in, const base::Result<void>& failed) {
  if (const auto* stop = failed.error().find<quic::StreamStopped>()) in.stop(stop->code);
  return kReceiverGone;
}

// Waits until the lane may read again: fewer than `unsent_bound` of its
// bytes wait to go out, and then either its sender has more or none wait at
// all. A lane whose sender pauses while its bytes still wait here holds them
// for its receiver as much as one that waits for room, so the whole wait
// counts; one whose bytes have all gone out waits for its sender uncounted,
// however long that takes. Bytes sent and not yet acknowledged don't keep
// it counted: the receiver's stack acknowledges them within a round trip,
// whatever its application reads.
Awaitable<Result<void>> wait_to_read(quic::RecvStream& in, quic::SendStream& out, std::size_t unsent_bound) {
  auto room = co_await out.wait_room(unsent_bound);
  if (!room) co_return room;
  std::vector<Awaitable<Result<void>>> either;
  either.push_back(out.wait_room(1));
  either.push_back(in.wait_readable());
  co_return (co_await base::select(std::move(either))).value;
}

// Copies a lane's bytes while its receiver keeps up, then ends the far
// stream as this one ends: finished after the last byte, or reset.
// A receiver that doesn't read holds back its own lane alone.
Awaitable<int> pump_lane(quic::RecvStream& in, quic::SendStream& out, std::size_t unsent_bound, LaneWaits& waits) {
  Bytes buf;
  std::size_t buffer_size = kLaneBufferFirst;
  for (;;) {
    if (unsent_bound > 0) {
      auto room = co_await waits.wait(wait_to_read(in, out, unsent_bound));
      if (!room) co_return receiver_gone(in, room);
    }
    // A lane that waits for its sender holds no copy buffer: most lanes
    // open (a session's control and bulk lanes) are idle most of the time.
    if (in.unread() == 0) {
      buf = Bytes();
      waits.probe.buffer = 0;
      (void)co_await in.wait_readable();
    }
    if (buf.empty()) {
      buf.resize(buffer_size);
      waits.probe.buffer = buffer_size;
    }
    auto n = co_await in.read_chunk(buf);
    if (!n) {
      // The sender's own reset code tells the receiver why (a file lane's
      // cancel or failure); anything else reads as a plain break.
      const auto* reset = n.error().find<quic::StreamReset>();
      out.reset(reset ? reset->code : 0);
      co_return kSenderEnded;
    }
    if (n->size > 0) {
      waits.read += n->size;
      // The end goes with the last bytes when they came together: a
      // receiver that waits for a lane's end (a video frame's reader) gets
      // it in their packet, not in one the send window may hold back.
      auto chunk = std::span<const std::uint8_t>(buf).first(n->size);
      auto writing = n->end ? out.write_last(chunk) : out.write(chunk);
      auto wrote = co_await waits.wait(std::move(writing));
      if (!wrote) co_return receiver_gone(in, wrote);
      if (n->size == buf.size() && buf.size() < kLaneBufferMax) {
        buffer_size = buf.size() * 2;
        buf.resize(buffer_size);
        waits.probe.buffer = buffer_size;
      }
    }
    if (n->end) {
      out.finish();
      // Its bytes may still wait for the receiver: the lane counts in its
      // session's budget until they have gone out. A receiver that takes
      // whole lanes slower than they come is then seen as stalled after a
      // few of them, not once the relay holds its connection's send window
      // of them, and its session's next lanes are refused before their
      // sender spends its link on them.
      waits.sender_ended = true;
      (void)co_await waits.wait(out.wait_room(1));
      co_return kSenderEnded;
    }
  }
}

// A stream to the lane's receiver, unless the lane is cut first: a cut lane
// lets go of its sender's stream at once, rather than holding one of the
// streams its sender may open until its own opens.
Awaitable<Result<quic::SendStream>> open_unless_cut(Awaitable<Result<quic::SendStream>> open,
                                                    base::Receiver<bool> cut) {
  auto first = co_await (std::move(open) || cut.recv());
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return base::fail("the lane was cut");
}

// Ends with the far stream: its receiver stopped it (the code goes back to
// the sender) or left.
Awaitable<int> watch_lane(quic::SendStream& out, quic::RecvStream& in) {
  auto done = co_await out.done();
  co_return done ? kReceiverGone : receiver_gone(in, done);
}

// Ends with the sender's reset, which a lane waiting for its receiver would
// not read: the lane then lets go of what it holds at once, the receiver
// told the sender's code.
Awaitable<int> watch_sender(quic::RecvStream& in, quic::SendStream& out) {
  auto reset = co_await in.reset_code();
  if (!reset) co_return kReceiverGone;
  out.reset(*reset);
  co_return kSenderEnded;
}

// Waits for the turn at `level` of its sender's pacing (ChurnPacer) of the
// stream first in its connection's line. One that goes before it (its
// connection closed) gives its token back.
Awaitable<void> take_turn(State& s, const Address& address, ChurnPacer::Level level) {
  struct Waiting {
    State& s;
    const Address& address;
    ChurnPacer::Level level;
    bool came = false;
    ~Waiting() {
      if (came) return;
      std::lock_guard lock(s.mutex);
      s.pacer.give_back(address, level, s.clock.now());
    }
  };
  base::TimePoint turn;
  {
    std::lock_guard lock(s.mutex);
    const auto now = s.clock.now();
    turn = s.pacer.stream_turn(address, level, now);
    if (turn <= now) co_return;
  }
  Waiting waiting{s, address, level};
  co_await s.clock.sleep_until(turn);
  waiting.came = true;
}

// Carries one lane to the session's other peer: header first, then the
// bytes. A stop from the receiver, a reset from the sender or either peer
// leaving ends the other side at once with a reset. A lane of a session
// past its budget, or one the receiver's connection has no stream for in
// time, is stopped at once: its sender drops what it meant to send on it.
// Its stream has taken its turn of its network's and prefix's pacing,
// given back once it is carried (or refused in a live session, against a
// lane its network carried).
Awaitable<void> carry_lane(std::shared_ptr<State> s, quic::RecvStream in, ConnId from, Address address) {
  proto::LaneHeaderBytes header{};
  auto got = co_await base::with_timeout(s->clock, kLaneHeaderWait, in.read_exact(header));
  if (!got) co_return in.stop(0);
  const std::uint64_t session_id = *proto::session_id_of(header);
  LaneKey key{session_id, from};
  std::optional<quic::Connection> target;
  bool admitted = false;
  LaneRefusal memory = LaneRefusal::none;
  {
    std::lock_guard lock(s->mutex);
    auto to = s->directory.route(from, session_id);
    if (auto it = to ? s->peers.find(*to) : s->peers.end(); it != s->peers.end()) {
      target = it->second.conn;
      key.to = *to;
    }
    admitted = target && s->budget.admit(key, s->clock.now());
    if (target) memory = s->ledger.admit(from, key.to);
    ++s->lane_headers;
  }
  if (!target) co_return in.stop(0);
  // Refused for its receiver or the relay's memory, a stream of a live
  // session is no churn: a lane its network carried covers its turn.
  const auto refused_in_session = [&] {
    std::lock_guard lock(s->mutex);
    (void)s->pacer.refused_in_session(address, s->clock.now());
  };
  if (!admitted) {
    s->warn("refusing lanes of a session whose receiver doesn't keep up");
    refused_in_session();
    co_return in.stop(0);
  }
  if (memory == LaneRefusal::connection) {
    s->warn("refusing lanes of a connection that holds its bound of the relay's memory");
    co_return in.stop(0);
  }
  if (memory == LaneRefusal::relay) {
    s->warn("refusing lanes of a prefix sending the most: the relay holds its bound of memory");
    refused_in_session();
    co_return in.stop(0);
  }
  // The session and the budget count this lane while it is carried, however
  // that ends.
  struct OpenLane {
    State& s;
    LaneKey key;
    ~OpenLane() {
      std::lock_guard lock(s.mutex);
      s.directory.lane_closed(key.session_id);
      s.budget.lane_closed(key);
    }
  };
  {
    std::lock_guard lock(s->mutex);
    s->directory.lane_opened(session_id);
    s->budget.lane_opened(key);
    // A stream carried as a lane costs its network no turn.
    s->pacer.carried(address, s->clock.now());
  }
  OpenLane open_lane{*s, key};
  auto [cut_signal, cut_seen] = base::channel<bool>(co_await base::asio::this_coro::executor, 1);
  LaneWaits waits{*s, key, in, nullptr, header.size(), std::move(cut_signal)};
  // The ledger counts the lane, at what it holds, while it is carried.
  struct Counted {
    State& s;
    LaneLedger::LaneId id;
    ~Counted() {
      std::lock_guard lock(s.mutex);
      s.ledger.closed(id);
      s.lanes.erase(id);
    }
  };
  const auto counted_id = [&] {
    std::lock_guard lock(s->mutex);
    const auto id = s->ledger.opened(from, key.to, waits.probe.bytes(), [&waits] { waits.cut(); });
    s->lanes.emplace(id, &waits.probe);
    return id;
  }();
  Counted counted{*s, counted_id};
  auto open = base::with_timeout(s->clock, kOpenLaneWait, target->open_uni());
  auto out = co_await waits.wait(open_unless_cut(std::move(open), std::move(cut_seen)));
  if (!out) co_return in.stop(0);
  waits.out = &*out;
  struct Published {
    State& s;
    State::LaneProbe& probe;
    ~Published() {
      std::lock_guard lock(s.mutex);
      probe.out = nullptr;
    }
  } published{*s, waits.probe};
  {
    std::lock_guard lock(s->mutex);
    waits.probe.out = &*out;
  }
  // The receiver's link is shared by the session's lanes as the sender's
  // is: video before files, whatever waits.
  if (const auto kind = proto::read_lane_header(header)) out->set_priority(link::lanes::lane_priority(kind->kind));
  // A carrier cancelled on the way (its peer left, the relay stops) resets
  // the far stream: dropped, it would be finished, and the far peer would
  // read the cut as the lane's orderly end. One whose sender ended has
  // finished it already, and its bytes still go.
  struct ResetUnlessEnded {
    quic::SendStream& out;
    const LaneWaits& waits;
    bool ended = false;
    ~ResetUnlessEnded() {
      if (!ended && !waits.sender_ended) out.reset(0);
    }
  } cut{*out, waits};
  if (!co_await waits.wait(out->write(header))) co_return in.stop(0);
  std::vector<Awaitable<int>> branches;
  branches.push_back(pump_lane(in, *out, s->options.lane_unsent, waits));
  branches.push_back(watch_lane(*out, in));
  branches.push_back(watch_sender(in, *out));
  auto ended = co_await base::select(std::move(branches));
  cut.ended = true;
  if (ended.value == kReceiverGone) {
    in.stop(0);
    out->reset(0);
  }
}

// A connection's streams in the order they came, each waiting for its turn
// of its network's and prefix's pacing; what they hold counts as the
// connection's buffers. One task takes the turns: a stream waiting costs the
// relay no task of its own. Shared by the connection's accepting task and
// that one, whichever ends last lets go of the streams and the lanes.
struct StreamLine {
  std::shared_ptr<State> s;
  ConnId id;
  Address address;
  std::deque<quic::RecvStream> streams;  // guarded by s->mutex
  PeerTasks lanes;
  ~StreamLine() {
    std::lock_guard lock(s->mutex);
    s->awaiting_turn.erase(id);
  }
};

Awaitable<void> take_turns(std::shared_ptr<StreamLine> line, base::Receiver<bool> arrived) {
  State& s = *line->s;
  for (;;) {
    bool empty = false;
    {
      std::lock_guard lock(s.mutex);
      empty = line->streams.empty();
    }
    if (empty) {
      if (!co_await arrived.recv()) co_return;
      continue;
    }
    co_await take_turn(s, line->address, ChurnPacer::Level::network);
    co_await take_turn(s, line->address, ChurnPacer::Level::prefix);
    quic::RecvStream in;
    {
      std::lock_guard lock(s.mutex);
      auto [first, last] = s.awaiting_turn.equal_range(line->id);
      for (auto it = first; it != last; ++it) {
        if (it->second == &line->streams.front()) {
          s.awaiting_turn.erase(it);
          break;
        }
      }
      in = std::move(line->streams.front());
      line->streams.pop_front();
    }
    line->lanes.add(s.tasks.spawn(carry_lane(line->s, std::move(in), line->id, line->address), "relay lane"));
  }
}

Awaitable<void> carry_lanes(std::shared_ptr<State> s, quic::Connection conn, ConnId id) {
  auto line = std::make_shared<StreamLine>(s, id, quic::unmapped(conn.remote_address()).address());
  auto [arrived, arrivals] = base::channel<bool>(co_await base::asio::this_coro::executor, 1);
  PeerTasks turns;
  turns.add(s->tasks.spawn(take_turns(line, std::move(arrivals)), "relay stream turns"));
  for (;;) {
    auto in = co_await conn.accept_uni();
    if (!in) co_return;
    // With none waiting ahead and its turn come, it goes at once.
    bool at_once = false;
    {
      std::lock_guard lock(s->mutex);
      const auto now = s->clock.now();
      if (line->streams.empty() && s->pacer.stream_ready(line->address, now)) {
        (void)s->pacer.stream_turn(line->address, ChurnPacer::Level::network, now);
        (void)s->pacer.stream_turn(line->address, ChurnPacer::Level::prefix, now);
        at_once = true;
      } else {
        line->streams.push_back(std::move(*in));
        s->awaiting_turn.emplace(id, &line->streams.back());
      }
    }
    if (at_once) {
      line->lanes.add(s->tasks.spawn(carry_lane(s, std::move(*in), id, line->address), "relay lane"));
    } else {
      (void)arrived.try_send(true);
    }
  }
}

Awaitable<void> carry_datagrams(std::shared_ptr<State> s, quic::Connection conn, ConnId id) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    if (d->size() < proto::kDatagramHeaderSize) continue;
    if (auto target = s->route(id, *proto::session_id_of(*d))) (void)target->send_datagram(*d);
  }
}

// The control stream is urgent, so its writes never wait for the send
// window: the writer waits for room itself, or a peer that doesn't read
// would make the relay hold its answers without end. A peer whose stream
// has taken nothing for kAnswerWait doesn't read, and goes. Frames waiting
// together go out in one write, up to kControlBatch. Once no frame can come
// any more the stream ends after the last one; `ended` is dropped as the
// writer ends, however it ends.
Awaitable<void> write_control(std::shared_ptr<State> s, quic::Connection conn, quic::SendStream send,
                              base::Receiver<Bytes> frames, std::shared_ptr<Queued> queued,
                              base::Sender<bool> ended) {
  const std::size_t bound = s->options.control_unsent;
  while (auto frame = co_await frames.recv()) {
    Bytes batch = std::move(*frame);
    std::size_t taken = 1;
    while (batch.size() < kControlBatch) {
      auto more = frames.try_recv();
      if (!more) break;
      batch.insert(batch.end(), more->begin(), more->end());
      ++taken;
    }
    queued->remove(taken, batch.size());
    if (bound > 0) {
      auto room = co_await base::with_timeout(s->clock, kAnswerWait, send.wait_room(bound));
      if (!room) {
        if (room.error().has<base::TimedOut>()) s->drop_unread(conn);
        co_return;
      }
    }
    if (!co_await send.write(batch)) co_return;
  }
  // The stream's end, and once all of it is acknowledged (an urgent
  // stream's room is what isn't yet) the writer is done.
  send.finish();
  (void)co_await send.wait_room(1);
  (void)ended;
}

using Outgoing = std::vector<std::pair<ConnId, Bytes>>;

// What a request makes the relay do: frames to send, or the end of the
// asking peer's connection, with the reason it is told once what was queued
// for it has gone out.
struct Handled {
  Outgoing outgoing;
  bool end = false;
  const char* refused = nullptr;
};

// Acts on one request.
Handled handle_request(State& s, ConnId id, proto::ServerRequest req) {
  Handled done;
  const char* dropped_why = nullptr;  // warned once the lock is let go
  // Why a code isn't kept, and why it isn't held briefly either: warned once
  // the lock is let go.
  const char* past_bound = nullptr;
  const char* session_only_why = nullptr;
  bool unwritten = false;  // a code the directory's file didn't take
  const char* rekey_refused = nullptr;
  const base::TimePoint now = s.clock.now();
  {
    std::lock_guard lock(s.mutex);
    auto& dir = s.directory;
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, proto::ServerRequest::Register>) {
            std::optional<Registration> creds;
            if (r.credentials) creds = Registration{r.credentials->code, plain(r.credentials->secret)};
            auto found = dir.register_host(id, creds, r.persistent, r.rekey, now);
            if (auto* dropped = std::get_if<Dropped>(&found)) {
              dropped_why = dropped->why;
              done.end = true;
              return;
            }
            if (auto* refused = std::get_if<Refused>(&found)) {
              done.end = true;
              done.refused = refused->why;
              return;
            }
            const auto& reg = std::get<Registration>(found);
            // Said only when so, as a relay that keeps every code says nothing:
            // a short hold is no kept code either, the host may get another
            // after a longer absence.
            std::optional<bool> session_only;
            if (reg.past_bound || reg.unwritten) session_only = true;
            past_bound = reg.past_bound;
            session_only_why = reg.session_only;
            unwritten = reg.unwritten;
            done.outgoing.emplace_back(id, frame_of(proto::ServerMsg{proto::ServerMsg::Registered{
                                               reg.code, wrapped(reg.secret), session_only}}));
            for (ConnId waiting : dir.take_waiting(reg.code)) {
              done.outgoing.emplace_back(waiting, frame_of(proto::ServerMsg{proto::ServerMsg::HostOnline{reg.code}}));
            }
          } else if constexpr (std::is_same_v<R, proto::ServerRequest::Connect>) {
            // No host takes a first handshake message beyond the limit: one
            // that asks to carry more is no controller of ours.
            if (r.init.size() > proto::kHandshakeMessageLimit) {
              dropped_why = "its connect request carries more than a handshake's first message";
              done.end = true;
              return;
            }
            // The Incoming's size, a bound: its fields beside the name and
            // the init take fewer bytes than this.
            const std::size_t incoming_size = r.init.size() + dir.peer_name(id).size() + 128;
            const auto room = [&](ConnId host, bool recent) {
              auto it = s.peers.find(host);
              const std::size_t reserve = recent ? s.options.limits.new_sessions_reserve : 0;
              return it != s.peers.end() && it->second.out.has_room(incoming_size, reserve);
            };
            auto result = dir.connect(id, r.code, now, room);
            if (auto* dropped = std::get_if<Dropped>(&result)) {
              dropped_why = dropped->why;
              done.end = true;
              return;
            }
            const auto refuse = [&](proto::RelayRefusal why) {
              done.outgoing.emplace_back(id, frame_of(proto::ServerMsg{proto::ServerMsg::ConnectResult{
                                                 r.req_id, std::nullopt, static_cast<std::uint32_t>(why)}}));
            };
            if (auto* refusal = std::get_if<proto::RelayRefusal>(&result)) return refuse(*refusal);
            auto& grant = std::get<Grant>(result);
            auto& controller = s.peers.at(id);
            auto& host = s.peers.at(grant.host);
            auto incoming = frame_of(proto::ServerMsg{proto::ServerMsg::Incoming{
                grant.session_id, proto::Peer{dir.peer_name(id), ip_addr(controller.remote)}, socket_addr(host.remote),
                r.init}});
            auto granted = frame_of(proto::ServerMsg{proto::ServerMsg::ConnectResult{
                r.req_id,
                proto::SessionGrant{grant.session_id, grant.host_name, grant.host_os, wrapped(grant.resume),
                                    socket_addr(controller.remote)},
                std::nullopt}});
            // A long name with a long init would make a frame the peer
            // refuses, ending its connection: the request goes instead.
            if (std::max(incoming.size(), granted.size()) > proto::kFramePrefixSize + proto::kServerFrameLimit) {
              dropped_why = "its connect request makes a frame too large to send";
              dir.end_session(grant.session_id);
              done.end = true;
              return;
            }
            // Queued here, under the lock that saw the room: a session whose
            // Incoming can't be queued is no session.
            if (const auto queued = host.out.offer(incoming); queued != base::TrySend::sent) {
              dir.end_session(grant.session_id);
              return refuse(queued == base::TrySend::full ? proto::RelayRefusal::HostBusy
                                                          : proto::RelayRefusal::HostOffline);
            }
            done.outgoing.emplace_back(id, std::move(granted));
          } else if constexpr (std::is_same_v<R, proto::ServerRequest::Reserved>) {
            dir.give_up_code(id);
          } else if constexpr (std::is_same_v<R, proto::ServerRequest::Rekey>) {
            auto fresh = dir.rekey(id, plain(r.secret), now);
            if (!fresh) {
              // Its connection ends: the host registers again, asking for
              // the new secret, once it can be written.
              rekey_refused = fresh.why;
              done.end = true;
              return;
            }
            done.outgoing.emplace_back(id, frame_of(proto::ServerMsg{proto::ServerMsg::Rekeyed{wrapped(*fresh)}}));
          }
        },
        req.value);
  }
  if (dropped_why) s.warn(fmt::format("dropping a peer: {}", dropped_why));
  if (done.refused) s.warn(fmt::format("refusing to register a host: {}", done.refused));
  if (rekey_refused) s.warn(fmt::format("ending a host's connection, its rekey refused: {}", rekey_refused));
  if (unwritten) {
    s.warn(fmt::format("telling a host its code isn't kept past its connection: {}", kCantWrite));
  } else if (session_only_why == past_bound && past_bound) {
    s.warn(fmt::format("keeping a host's code only while it is connected: {}", past_bound));
  } else if (session_only_why) {
    s.warn(fmt::format("keeping a host's code only while it is connected: {}; {}", past_bound, session_only_why));
  } else if (past_bound) {
    s.warn(fmt::format("holding a host's code only a short while after it leaves: {}", past_bound));
  }
  return done;
}

Awaitable<Result<proto::PeerHello>> read_hello(quic::RecvStream& recv) {
  Bytes buf;
  auto read = co_await base::with_timeout(base::system_clock(), kHelloWait,
                                          link::relay::read_frame(recv, buf, proto::kServerFrameLimit));
  if (!QUILLET_CO_TRY(std::move(read))) co_return base::fail("the peer closed its control stream before its hello");
  auto hello = proto::decode<proto::PeerHello>(buf);
  if (!hello) co_return std::unexpected(proto::to_error(hello.error()));
  co_return *hello;
}

Awaitable<void> serve_peer(std::shared_ptr<State> s, quic::Connection conn) {
  auto ex = co_await base::asio::this_coro::executor;
  auto control = co_await base::with_timeout(base::system_clock(), kHelloWait, conn.accept_bi());
  if (!control) co_return conn.close(0, "no control stream");
  auto hello = co_await read_hello(control->recv);
  if (!hello) {
    QLOG_DEBUG(kLog, "dropping a peer: {:#}", hello.error());
    co_return conn.close(0, "bad hello");
  }
  auto [frames_tx, rx] = base::channel<Bytes>(ex, kControlQueue);
  auto queued = std::make_shared<Queued>();
  ControlQueue tx(std::move(frames_tx), queued);
  Bytes server_hello = frame_of(proto::ServerHello{proto::PROTOCOL_VERSION, std::nullopt});
  (void)tx.offer(server_hello);
  ConnId id;
  {
    std::lock_guard lock(s->mutex);
    id = s->next_id++;
    s->peers.emplace(id, State::Peer{conn, tx, conn.remote_address(), &control->recv});
    s->directory.hello(id, PeerInfo{hello->name, hello->os, hello->role, quic::unmapped(conn.remote_address()).address()},
                       s->clock.now());
    s->ledger.connected(id, quic::unmapped(conn.remote_address()).address(),
                        [conn] mutable { conn.close(0, "the relay holds its bound of memory"); });
  }
  // However this task ends (the relay closing included), the peer leaves
  // the directory and its connection closes.
  struct Leave {
    State& s;
    ConnId id;
    quic::Connection conn;
    ~Leave() {
      {
        std::lock_guard lock(s.mutex);
        s.directory.disconnected(id, s.clock.now());
        s.ledger.disconnected(id);
        s.peers.erase(id);
      }
      conn.close(0, "");
    }
  } leave{*s, id, conn};
  PeerTasks helpers;
  // Answers and Incoming frames never wait behind lane bytes.
  control->send.set_urgent();
  auto [writer_ended, writer_gone] = base::channel<bool>(ex, 1);
  helpers.add(s->tasks.spawn(
      write_control(s, conn, std::move(control->send), std::move(rx), queued, std::move(writer_ended)),
      "relay writer"));
  helpers.add(s->tasks.spawn(carry_lanes(s, conn, id), "relay lanes"));
  helpers.add(s->tasks.spawn(carry_datagrams(s, conn, id), "relay datagrams"));

  Bytes body;
  for (;;) {
    auto got = co_await link::relay::read_frame(control->recv, body, proto::kServerFrameLimit);
    if (!got || !*got) break;
    auto req = proto::decode_message<proto::ServerRequest>(body);
    if (!req) {
      QLOG_DEBUG(kLog, "dropping a peer: {:#}", proto::to_error(req.error()));
      break;
    }
    if (std::holds_alternative<proto::Skipped>(*req)) continue;
    auto handled = handle_request(*s, id, std::get<proto::ServerRequest>(std::move(*req)));
    if (handled.refused) {
      // The peer hears the server's hello and then why: nothing more is
      // queued for it, its writer ends its stream after what is, and the
      // connection closes with the reason once that is taken.
      {
        std::lock_guard lock(s->mutex);
        s->peers.at(id).out = {};
      }
      tx = {};
      (void)co_await base::with_timeout(base::system_clock(), kRefusalWait, writer_gone.recv());
      conn.close(0, handled.refused);
      break;
    }
    if (handled.end) break;
    bool writer_stopped = false;
    for (auto& [to, frame] : handled.outgoing) {
      if (to != id) {
        s->deliver(to, std::move(frame));
        continue;
      }
      const auto tried = tx.offer(frame);
      if (tried == base::TrySend::closed) writer_stopped = true;
      if (tried != base::TrySend::full) continue;
      // Its answers wait for room, and its requests for them; a peer that
      // still doesn't read goes.
      QLOG_DEBUG(kLog, "a peer's answers wait for it to read them");
      auto room = base::with_timeout(s->clock, kAnswerWait, tx.send(std::move(frame)));
      auto sent = co_await std::move(room);
      if (!sent) {
        s->drop_unread(conn);
        writer_stopped = true;
      } else if (!*sent) {
        writer_stopped = true;
      }
    }
    if (writer_stopped) break;
  }
}

// A connection counted against the relay's connection limits while it is
// served.
class Admitted {
 public:
  // Nothing when a limit is reached, and which one; `count` false only
  // looks.
  static std::pair<std::optional<Admitted>, ConnectionRefusal> admit(std::shared_ptr<State> s, const Address& address,
                                                                    bool count = true) {
    std::unique_lock lock(s->mutex);
    const auto refusal = s->connections.admit(address, count);
    lock.unlock();
    if (refusal != ConnectionRefusal::none || !count) return {std::nullopt, refusal};
    return {Admitted(std::move(s), address), refusal};
  }
  Admitted(Admitted&& o) noexcept : s_(std::move(o.s_)), address_(o.address_) {}
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;
  Admitted& operator=(Admitted&&) = delete;
  ~Admitted() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->connections.release(address_);
  }

 private:
  Admitted(std::shared_ptr<State> s, Address address) : s_(std::move(s)), address_(std::move(address)) {}
  std::shared_ptr<State> s_;
  Address address_;
};

void report_refusal(State& s, ConnectionRefusal refusal, const quic::udp::endpoint& remote) {
  if (refusal == ConnectionRefusal::full) {
    s.warn("refusing connections: the relay holds as many as it may");
  } else {
    QLOG_DEBUG(kLog, "refusing a connection from {}: its {} holds its share", quic::endpoint_text(remote),
               refusal == ConnectionRefusal::network ? "network" : "prefix");
  }
}

// Serves a connection once its handshake is done. One whose address was not
// proven before is counted now, as its handshake has proven it.
Awaitable<void> serve_incoming(std::shared_ptr<State> s, quic::Incoming in, std::optional<Admitted> admitted) {
  const auto remote = in.remote_address();
  auto conn = co_await in.accept();
  if (!conn) co_return;
  if (!admitted) {
    auto [now_admitted, refusal] = Admitted::admit(s, quic::unmapped(remote).address());
    if (!now_admitted) {
      report_refusal(*s, refusal, remote);
      co_return conn->close(0, "the relay holds as many connections as it may");
    }
    admitted.emplace(std::move(*now_admitted));
  }
  co_await serve_peer(std::move(s), std::move(*conn));
}

// A proven address counts against the limits at once, before its handshake;
// an unproven one only once its handshake proves it, so that forged first
// packets count against no address. Either is refused before its handshake
// where proven connections already fill its place.
Awaitable<void> accept_peers(std::shared_ptr<State> s) {
  for (;;) {
    auto incoming = co_await s->endpoint->accept();
    if (!incoming) co_return;
    const auto remote = incoming->remote_address();
    // A proven address reconnecting faster than its network's or prefix's
    // rate is refused before its handshake, which is what costs.
    if (incoming->address_proven()) {
      bool paced = false;
      {
        std::lock_guard lock(s->mutex);
        paced = s->pacer.admit_connection(quic::unmapped(remote).address(), s->clock.now());
      }
      if (!paced) {
        s->warn("refusing connections of a network or prefix that reconnects faster than the relay takes them");
        incoming->refuse();
        continue;
      }
    }
    auto [admitted, refusal] = Admitted::admit(s, quic::unmapped(remote).address(), incoming->address_proven());
    if (refusal != ConnectionRefusal::none) {
      report_refusal(*s, refusal, remote);
      incoming->refuse();
      continue;
    }
    s->tasks.spawn(serve_incoming(s, std::move(*incoming), std::move(admitted)), "relay peer");
  }
}

// Four times a second: stalled lanes beyond their session's budget are cut
// (a receiver's progress is what it takes of the lanes the relay opened to
// it: its control stream's bytes say nothing of those; while the relay
// holds bytes for it that its windows would take, the wait is the relay's
// own, not the receiver's), and the ledger,
// told what every lane and connection holds now, cuts lanes past the
// relay's bound.
Awaitable<void> sweep_lanes(std::shared_ptr<State> s) {
  for (;;) {
    co_await s->clock.sleep_for(kLaneSweep);
    std::size_t stalled = 0;
    LaneLedger::Swept past_bound;
    {
      std::lock_guard lock(s->mutex);
      const auto now = s->clock.now();
      for (const auto to : s->budget.receivers()) {
        if (auto it = s->peers.find(to); it != s->peers.end()) {
          s->budget.taken(to, it->second.conn.uni_stream_bytes_acked(), now);
        }
      }
      for (const auto& [id, probe] : s->lanes) {
        if (probe->wait) s->budget.holds(probe->key, *probe->wait, probe->in.unread());
        // Bytes its receiver's windows would take wait on the relay itself.
        if (probe->out && probe->out->unsent_unblocked() > 0) s->budget.sending(probe->key.to, now);
        s->ledger.resize(id, probe->bytes());
      }
      stalled = s->budget.sweep(now);
      std::map<ConnId, std::uint64_t> awaiting;
      for (const auto& [id, in] : s->awaiting_turn) awaiting[id] += in->unread();
      for (const auto& [id, peer] : s->peers) s->ledger.buffers(id, peer.buffered() + awaiting[id]);
      past_bound = s->ledger.sweep();
      ++s->lane_sweeps;
    }
    if (stalled > 0) s->warn("cutting stalled lanes of a session whose receiver doesn't keep up");
    if (past_bound.lanes > 0) s->warn("cutting lanes of those holding most: the relay holds its bound of memory");
    if (past_bound.connections > 0) {
      s->warn("closing connections holding most in their own buffers: the relay holds its bound of memory");
    }
  }
}

// Once a second: the handshake gate forgets the networks it no longer needs,
// and memory freed since a peak (a flood, many sessions ending) goes back to
// the system instead of staying with the relay.
Awaitable<void> tidy(std::shared_ptr<State> s) {
  for (;;) {
    co_await s->clock.sleep_for(kTidyTick);
    {
      std::lock_guard lock(s->mutex);
      s->gate.forget_refilled(s->clock.now());
      s->pacer.forget_refilled(s->clock.now());
      if (s->store) s->store->upkeep(s->directory);
    }
    if (mallinfo2().fordblks > kTrimAbove) malloc_trim(0);
  }
}

// Once a minute: offline codes past their life go, and warnings held back
// since their kind's last line are counted.
Awaitable<void> expire_codes(std::shared_ptr<State> s) {
  for (;;) {
    co_await s->clock.sleep_for(kExpirySweep);
    std::vector<std::pair<std::string, std::size_t>> held;
    {
      std::lock_guard lock(s->mutex);
      // What a sweep forgets is written at once.
      if (s->store) s->store->begin();
      s->directory.expire(s->clock.now());
      if (s->store) s->store->commit();
      held = s->warnings.take_held_back(s->clock.now());
    }
    for (const auto& [what, count] : held) QLOG_WARN(kLog, "{} ({} more in the last minute)", what, count);
  }
}

}  // namespace

base::Result<std::unique_ptr<Relay>> Relay::start(base::Executor ex, quic::udp::endpoint listen,
                                                  quic::Identity identity, RelayOptions options,
                                                  base::Random& random) {
  // The relay doesn't run without its directory: a host would come back to
  // another number.
  std::unique_ptr<CodeStore> store;
  if (!options.directory_file.empty()) {
    store = QUILLET_TRY(CodeStore::open(options.directory_file, *options.clock), "the relay's directory");
  }
  std::unique_ptr<Relay> relay(new Relay(ex));
  relay->state_ = std::make_shared<State>(random, options, std::move(store));
  // Restored before the socket is bound, so that no host is answered by a
  // relay that doesn't hold its code yet: the restore takes about a second
  // at the bounds (bench/link_relay_bench, BM_RelayAnswersAfterAStart).
  if (relay->state_->store) {
    QUILLET_TRY(relay->state_->store->restore(relay->state_->directory), "the relay's directory {}",
                options.directory_file.string());
  }
  auto bound = QUILLET_TRY(quic::bind_udp_socket(listen, listen.address().is_v6()), "can't listen on {}",
                           quic::endpoint_text(listen));
  auto endpoint = QUILLET_TRY(quic::Endpoint::create(ex, std::make_shared<quic::UdpSocket>(ex, bound)));
  quic::ServerConfig config;
  config.transport = options.transport;
  config.alpn = std::string(link::relay::kRelayAlpn);
  config.identity = std::move(identity);
  config.pending_incoming = kPendingConnections;
  // On the endpoint's strand, for each first packet no token proves.
  config.retry_unproven = [weak = std::weak_ptr<State>(relay->state_)](const quic::udp::endpoint& remote) {
    auto s = weak.lock();
    if (!s) return true;
    std::lock_guard lock(s->mutex);
    return !s->gate.go_unproven(quic::unmapped(remote).address(), s->clock.now());
  };
  QUILLET_TRY(endpoint->set_server_config(std::move(config)));
  relay->state_->endpoint = endpoint;
  relay->state_->tasks = relay->tasks_.spawner();
  relay->local_ = QUILLET_TRY(endpoint->local_endpoint());
  relay->tasks_.spawn(accept_peers(relay->state_), "relay accept");
  relay->tasks_.spawn(expire_codes(relay->state_), "relay expiry");
  relay->tasks_.spawn(tidy(relay->state_), "relay tidy");
  relay->tasks_.spawn(sweep_lanes(relay->state_), "relay lane sweep");
  return relay;
}

Relay::Heaviest Relay::heaviest_connection() const {
  std::lock_guard lock(state_->mutex);
  Heaviest most;
  for (const auto& [id, peer] : state_->peers) {
    const std::uint64_t held = state_->ledger.held_by(id);
    if (held > most.held) most = {held, state_->ledger.lanes_sent_by(id)};
  }
  return most;
}

std::size_t Relay::lanes_waiting() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(state_->lanes, [](const auto& lane) { return lane.second->wait.has_value(); }));
}

std::uint64_t Relay::lane_sweeps() const {
  std::lock_guard lock(state_->mutex);
  return state_->lane_sweeps;
}

std::uint64_t Relay::lane_bytes_acked() const {
  std::lock_guard lock(state_->mutex);
  std::uint64_t acked = 0;
  for (const auto& [id, peer] : state_->peers) acked += peer.conn.uni_stream_bytes_acked();
  return acked;
}

std::uint64_t Relay::lane_bytes_held() const {
  std::lock_guard lock(state_->mutex);
  std::uint64_t held = 0;
  for (const auto& [id, probe] : state_->lanes) held += probe->out ? probe->out->held() : 0;
  return held;
}

std::uint64_t Relay::lane_headers_read() const {
  std::lock_guard lock(state_->mutex);
  return state_->lane_headers;
}

std::size_t Relay::lanes_carried() const {
  std::lock_guard lock(state_->mutex);
  return state_->lanes.size();
}

std::size_t Relay::ended_lanes_waiting() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::ranges::count_if(state_->lanes, [](const auto& lane) { return lane.second->ended_wait; }));
}

std::uint64_t Relay::lane_bytes_on_their_way() const {
  std::lock_guard lock(state_->mutex);
  std::uint64_t moving = 0;
  for (const auto& [id, probe] : state_->lanes) {
    moving += probe->in.unread();
    if (const auto* out = probe->out) {
      const std::size_t held = out->held(), unsent = out->unsent();
      moving += (held > unsent ? held - unsent : 0) + out->unsent_unblocked();
    }
  }
  return moving;
}

void Relay::stop_writing() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->store) state_->store->stop_writing();
}

base::Awaitable<void> Relay::close() {
  stop_writing();
  co_await tasks_.close();
}

Relay::~Relay() { stop_writing(); }

}  // namespace quillet::tools::relay

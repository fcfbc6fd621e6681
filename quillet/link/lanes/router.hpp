// Routing a connection's lanes and datagrams to the sessions they belong to.
//
// Each relay connection has one LaneRouter: its acceptor reads the header of
// every incoming stream (each in a child task of its own, so a slow peer
// stream holds up nothing) and hands the lane to the session registered under
// the header's id; a lane that comes before its session registered is parked
// for up to 10 s (16 at most, the oldest pushed out first). Datagrams go to
// the session named by their first 8 bytes. A session registers with
// `SessionLanes::create` and receives through the channels it holds; a direct
// connection belongs to one session and runs `accept_direct_lanes` instead.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/lanes/incoming_lane.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::lanes {

inline constexpr std::size_t kAudioDatagramQueue = 16;
inline constexpr std::size_t kControlDatagramQueue = 64;
inline constexpr std::size_t kParkedLanes = 16;
inline constexpr base::Duration kParkedLaneLife = std::chrono::seconds(10);
// Each side waits this long for the peer's Control lane.
inline constexpr base::Duration kPeerLaneWait = std::chrono::seconds(10);

// A control datagram with the path it came on.
struct ControlDatagram {
  LaneSource source;
  Bytes bytes;  // the whole datagram, header included
};

// The sending ends of one session's channels: the seven lanes by lane code,
// then the audio and control datagram queues.
struct LaneSenders {
  std::array<base::Sender<IncomingLane>, proto::kLaneCount> lanes;
  base::Sender<Bytes> audio;
  base::Sender<ControlDatagram> control;
};

// Hands an accepted lane to its session; stopped (code 0) when the session is gone.
void deliver_lane(LaneSenders& senders, LaneKind kind, quic::RecvStream stream, LaneSource source);
// Puts a datagram in the session's audio (kind 0) or control (kind 1) queue;
// one of 8 bytes or less, of another kind, or meeting a full queue is dropped.
void route_datagram(LaneSenders& senders, Bytes datagram, LaneSource source);

class LaneRouter : public std::enable_shared_from_this<LaneRouter> {
 public:
  // A router for `connection`, its acceptor started. The acceptor runs until
  // the connection ends or the router is closed.
  [[nodiscard]] static std::shared_ptr<LaneRouter> create(base::Executor ex, quic::Connection connection,
                                                          base::Clock& clock = base::system_clock());
  LaneRouter(base::Executor ex, base::Clock& clock) : ex_(std::move(ex)), clock_(clock) {}
  LaneRouter(const LaneRouter&) = delete;
  LaneRouter& operator=(const LaneRouter&) = delete;

  // Stops the acceptor and its header readers.
  void close();
  // Forgets a session's registration; its channels close once their other
  // senders are gone.
  void remove(std::uint64_t session_id);

  [[nodiscard]] const base::Executor& executor() const { return ex_; }
  [[nodiscard]] base::Clock& clock() const { return clock_; }
  [[nodiscard]] std::size_t parked() const;
  // Sessions registered now.
  [[nodiscard]] std::size_t registered() const;

  // ---- the acceptor's side ----
  void on_lane(LaneHeader lane);
  void on_datagram(Bytes datagram);

 private:
  friend class SessionLanes;
  struct Registration {
    LaneSenders senders;
    std::uint64_t token;
  };
  struct ParkedLane {
    base::TimePoint arrival;
    std::uint64_t session_id;
    LaneKind kind;
    quic::RecvStream stream;
  };
  // Registers `senders` under the id (replacing an earlier registration) and
  // delivers the lanes parked for it; returns the registration's token.
  std::uint64_t add(std::uint64_t session_id, const LaneSenders& senders);
  void remove(std::uint64_t session_id, std::uint64_t token);

  base::Executor ex_;
  base::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Registration> sessions_;  // guarded by mutex_
  std::deque<ParkedLane> parked_;                             // guarded by mutex_
  std::uint64_t next_token_ = 1;                              // guarded by mutex_
  base::TaskHandle acceptor_;                                 // guarded by mutex_
};

// One session's receiving ends, registered with the router while it lives.
class SessionLanes {
 public:
  // Registers `session_id` with the router and takes over its parked lanes.
  [[nodiscard]] static SessionLanes create(std::shared_ptr<LaneRouter> router, std::uint64_t session_id);
  SessionLanes(SessionLanes&&) noexcept = default;
  SessionLanes& operator=(SessionLanes&&) noexcept = default;
  // Removes the registration, unless a later one replaced it.
  ~SessionLanes();

  [[nodiscard]] base::Receiver<IncomingLane>& lane(LaneKind kind) { return lanes_[kind.code()]; }
  [[nodiscard]] base::Receiver<Bytes>& audio() { return audio_; }
  [[nodiscard]] base::Receiver<ControlDatagram>& control_datagrams() { return control_; }
  // What accept_direct_lanes feeds.
  [[nodiscard]] const LaneSenders& senders() const { return senders_; }
  [[nodiscard]] std::uint64_t session_id() const { return session_id_; }

 private:
  SessionLanes() = default;
  struct Unregister {
    Unregister(std::shared_ptr<LaneRouter> r, std::uint64_t id, std::uint64_t t)
        : router(std::move(r)), session_id(id), token(t) {}
    Unregister(const Unregister&) = delete;
    Unregister& operator=(const Unregister&) = delete;
    ~Unregister() { router->remove(session_id, token); }
    std::shared_ptr<LaneRouter> router;
    std::uint64_t session_id;
    std::uint64_t token;
  };
  std::array<base::Receiver<IncomingLane>, proto::kLaneCount> lanes_;
  base::Receiver<Bytes> audio_;
  base::Receiver<ControlDatagram> control_;
  LaneSenders senders_;
  std::uint64_t session_id_ = 0;
  std::unique_ptr<Unregister> registration_;
};

// The acceptor of one session's direct connection: lanes of the session's id
// delivered with source Direct, any other id stopped; datagrams likewise.
// `first` is a stream the direct path code accepted before handing over.
// Runs until the connection ends.
base::Awaitable<void> accept_direct_lanes(quic::Connection connection, std::uint64_t session_id,
                                          std::optional<quic::RecvStream> first, LaneSenders senders,
                                          base::Clock& clock = base::system_clock());

// The next lane from `lanes`, waiting until `deadline`: "the peer didn't open
// its lane" when it passes, "the session ended" when the channel closes.
[[nodiscard]] base::Awaitable<base::Result<IncomingLane>> await_peer_lane(base::Receiver<IncomingLane>& lanes,
                                                                         base::TimePoint deadline,
                                                                         base::Clock& clock = base::system_clock());

}  // namespace quillet::link::lanes

// What a session's tasks share about its paths to the peer: the relay
// connection, the direct connection once the direct-path task has set one up,
// whether media runs on it, and the count of direct-path failures.
//
// Which path carries what:
//   Control-lane frames      relay lane always; a copy on the direct Control
//                            lane (through the direct writer) while a direct
//                            connection is installed
//   Bulk lane                relay only
//   file lanes               direct while one is installed (active or
//                            not), else relay; each lane picks at its start
//   host video and audio     direct while installed and active, else relay
//   control datagrams        relay always; a copy on the direct connection
//                            while one is installed
// The receivers keep whichever copy comes first (the merge and the datagram
// replay window drop the other).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/flow/feedback.hpp"
#include "quillet/link/queue/writer.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::paths {

// Sealed Control-lane frames waiting for the direct writer; beyond this the
// copies are dropped (the relay copy always goes).
inline constexpr std::size_t kDirectWriterQueue = 64;

// The writer of the direct Control lane: one task per installed direct
// connection. It ends when its queue closes (the connection was replaced or
// cleared: the lane is finished) or, silently, when a write fails.
class DirectWriter {
 public:
  DirectWriter(base::Receiver<crypto::SharedBytes> queue, quic::SendStream lane, base::Clock& clock)
      : queue_(std::move(queue)), lane_(std::move(lane)), clock_(&clock) {}

  // The writer's task; it owns what it uses.
  [[nodiscard]] base::Awaitable<void> run() &&;

 private:
  base::Receiver<crypto::SharedBytes> queue_;
  quic::SendStream lane_;
  base::Clock* clock_;
};

class SessionShared;

// The path slots, under one mutex that is held only to read or exchange them.
class Paths {
 public:
  // The installed direct connection, active or not.
  [[nodiscard]] std::optional<quic::Connection> direct() const;
  // The direct connection only while media runs on it.
  [[nodiscard]] std::optional<quic::Connection> direct_if_active() const;
  // Installs a new direct connection (inactive) with the Control lane opened
  // on it, replacing the previous one, whose writer then finishes its lane.
  // The caller runs the returned writer.
  [[nodiscard]] DirectWriter install_direct(quic::Connection connection, quic::SendStream control_lane);
  // Forgets the direct connection; its writer finishes its lane.
  void clear_direct();
  // Puts a copy of a sealed Control-lane frame in the direct writer's queue
  // without waiting; dropped when no direct connection is installed or the
  // queue is full.
  void send_direct(crypto::SharedBytes frame);
  // Switches host media onto the direct connection (`on`, which only holds
  // while one is installed) or back to the relay. The rate control forgets
  // its delay history, and with `announce` also the frames in flight, and a
  // keyframe is requested through `request_keyframe`, which must not wait.
  void set_direct_active(bool on, bool announce, flow::FlowFeedback* feedback,
                         const std::function<void()>& request_keyframe);

 private:
  friend class SessionShared;
  Paths(base::Executor ex, base::Clock& clock) : ex_(std::move(ex)), clock_(clock) {}

  base::Executor ex_;
  base::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<quic::Connection> direct_;                 // guarded by mutex_
  std::optional<base::Sender<crypto::SharedBytes>> writer_;  // guarded by mutex_
  bool active_ = false;                                    // guarded by mutex_
};

// One per session, on both peers, shared by the session's tasks. It is also
// where the Control-lane writer hands its direct copies.
class SessionShared final : public queue::DirectCopies {
 public:
  // The record of a session over `relay`: no direct connection, no failures.
  [[nodiscard]] static std::shared_ptr<SessionShared> create(base::Executor ex, quic::Connection relay,
                                                             base::Clock& clock = base::system_clock());
  SessionShared(const SessionShared&) = delete;
  SessionShared& operator=(const SessionShared&) = delete;

  // A handle of the relay connection (handles share one connection).
  [[nodiscard]] quic::Connection relay() const { return relay_; }
  [[nodiscard]] Paths& paths() { return paths_; }
  [[nodiscard]] const Paths& paths() const { return paths_; }

  // The direct-failure counter: the host's media writer adds one whenever
  // video on the direct connection fails or stalls; the direct-path task
  // watches it. Watchers see it closed once this record is gone.
  void add_direct_failure();
  [[nodiscard]] base::WatchReceiver<std::uint64_t> watch_direct_failures(base::Executor ex) const;

  void send_direct(crypto::SharedBytes frame) override { paths_.send_direct(std::move(frame)); }

 private:
  SessionShared(base::Executor ex, quic::Connection relay, base::Clock& clock);

  quic::Connection relay_;
  base::WatchSender<std::uint64_t> failures_;
  Paths paths_;
};

}  // namespace quillet::link::paths

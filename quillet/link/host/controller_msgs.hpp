// Reading a controller's messages on the host: one receiver per message
// lane, and the dispatch that turns each message into what the session does
// with it (liveness, the input clock, direct offers, a HostEvent).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/host/clock.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/link/host/host_event.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::link::host {

// The direct-path task's inbox of the controller's offers.
inline constexpr std::size_t kDirectOffers = 4;

// The session's input clock, shared by the message and the datagram paths;
// the lock is held only for one observation.
class SharedInputClock {
 public:
  explicit SharedInputClock(base::TimePoint now) : clock_(now) {}
  [[nodiscard]] bool observe(std::uint64_t t_us, base::TimePoint now) {
    std::lock_guard lock(mutex_);
    return clock_.observe(t_us, now);
  }

 private:
  std::mutex mutex_;
  InputClock clock_;  // guarded by mutex_
};

// One message lane of the controller, merged over both paths.
struct ControllerLane {
  merge::Merger merger;
  proto::LaneKind lane;
};

// The lane's next message: nothing once the lane has ended; an error of the
// merge, of decoding, or "a message on the wrong lane". Whole messages of a
// newer controller are skipped.
[[nodiscard]] base::Awaitable<base::Result<std::optional<proto::ControllerMsg>>> recv_controller_msg(
    ControllerLane& lane);

// What the dispatch of one session's messages uses.
struct ControllerDispatch {
  std::uint64_t session_id = 0;
  std::shared_ptr<LastHeard> last_heard;
  std::shared_ptr<SharedInputClock> input_clock;
  // The direct-path task's offers; closed (default) without such a task.
  base::Sender<proto::DirectOffer> offers;
  base::Clock* clock = &base::system_clock();
  bool dropping_late_input = false;
  // The session's file transfer; without one, file messages are dropped.
  std::shared_ptr<link::files::Files> files;

  // Applies one received message: stamps liveness, checks input against the
  // clock (late input becomes one ReleaseAll, then nothing until input is on
  // time again), passes direct offers on without waiting, hands file
  // messages to the file transfer (an offer of the controller's files
  // becomes a FilesOffer) and returns the event to deliver.
  [[nodiscard]] std::optional<HostEvent> dispatch(proto::ControllerMsg msg);
};

}  // namespace quillet::link::host

// The controller's acknowledgements of video frames: the newest one of each
// stream, sent at once and kept for the repeats (datagrams can be lost).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/paths/session_shared.hpp"

namespace quillet::link::paths {

inline constexpr std::size_t kAckStreams = 4;
// How many times a new acknowledgement is repeated after it first went out.
inline constexpr std::uint8_t kAckRepeats = 3;
// The least time between two sends of one acknowledgement.
inline constexpr base::Duration kAckSpacing = std::chrono::milliseconds(30);

struct AckSlot {
  std::optional<base::TimePoint> last_sent;  // none until the stream's first acknowledgement
  std::uint64_t arrived = 0;                 // the frame's arrival, process clock, microseconds
  std::uint32_t seq = 0;
  std::uint8_t stream = 0;  // the slot's stream, fixed
  std::uint8_t remaining = 0;  // repeats still due
};

class AckSlots {
 public:
  // Slots for streams 0 to 3, sending through the session's paths.
  [[nodiscard]] static std::shared_ptr<AckSlots> create(base::Executor ex, std::shared_ptr<SessionShared> session,
                                                        std::shared_ptr<DatagramSealer> sealer,
                                                        base::Clock& clock = base::system_clock());
  AckSlots(base::Executor ex, std::shared_ptr<SessionShared> session, std::shared_ptr<DatagramSealer> sealer,
           base::Clock& clock);

  // Acknowledges frame `seq` of `stream`: when it is newer than the slot's
  // last (signed 32-bit difference above 0) or the first, it is stored with
  // `kAckRepeats` repeats due, sent at once and the repeater is woken. An
  // older or repeated frame, or a stream beyond the table, changes nothing.
  void send_frame_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived);

  // A copy of the slots, for the repeater and the statistics tick.
  [[nodiscard]] std::array<AckSlot, kAckStreams> slots() const;
  // Whether any acknowledgement still has repeats due.
  [[nodiscard]] bool repeats_pending() const;
  // The acknowledgements last sent at least kAckSpacing ago with repeats
  // due, in stream order, each counted as sent now.
  [[nodiscard]] std::vector<proto::ControllerDatagram::Ack> take_due_repeats();
  // Waits for the next wake-up after a new acknowledgement.
  [[nodiscard]] base::Awaitable<void> woken();

 private:
  std::shared_ptr<SessionShared> session_;
  std::shared_ptr<DatagramSealer> sealer_;
  base::Clock& clock_;
  mutable std::mutex mutex_;
  std::array<AckSlot, kAckStreams> slots_;  // guarded by mutex_
  base::Notifier wake_;
};

}  // namespace quillet::link::paths

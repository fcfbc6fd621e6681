/*
 * Keeps one acknowledgement slot per stream. A newer frame overwrites its slot, is sent
 * immediately and signals the notifier that woken() waits on. take_due_repeats() then hands out
 * the stored acknowledgement again, counting it down as it does; sending those copies is left to
 * its caller.
 */
#include "quillet/link/paths/ack_slots.hpp"

#include <algorithm>

namespace quillet::link::paths {

std::shared_ptr<AckSlots> AckSlots::create(base::Executor ex, std::shared_ptr<SessionShared> session,
                                           std::shared_ptr<DatagramSealer> sealer, base::Clock& clock) {
  return std::make_shared<AckSlots>(std::move(ex), std::move(session), std::move(sealer), clock);
}

AckSlots::AckSlots(base::Executor ex, std::shared_ptr<SessionShared> session, std::shared_ptr<DatagramSealer> sealer,
                   base::Clock& clock)
    : session_(std::move(session)), sealer_(std::move(sealer)), clock_(clock), wake_(std::move(ex), 1) {
  for (std::size_t i = 0; i < kAckStreams; ++i) slots_[i].stream = static_cast<std::uint8_t>(i);
}

void AckSlots::send_frame_ack(std::uint8_t stream, std::uint32_t seq, std::uint64_t arrived) {
  if (stream >= kAckStreams) return;
  proto::ControllerDatagram::Ack ack;
  {
    std::lock_guard lock(mutex_);
    AckSlot& slot = slots_[stream];
    // The signed difference survives wrap-around: seq 2 after 0xFFFFFFFF gives 3, so it is newer.
    // The last_sent test lets a first frame with seq 0 through, which would otherwise equal the
    // slot's initial value.
    if (slot.last_sent && static_cast<std::int32_t>(seq - slot.seq) <= 0) return;
    slot.last_sent = clock_.now();
    slot.arrived = arrived;
    slot.seq = seq;
    // Any repeats left for the previous frame are dropped here, since the slot now holds the newer
    // one.
    slot.remaining = kAckRepeats;
    ack = {seq, arrived, slot.stream};
  }
  // Sent from the local copy after the mutex is released, so sending does not hold up other users
  // of the slots.
  send_controller_datagram(*session_, *sealer_, proto::ControllerDatagram{ack});
  wake_.try_send(boost::system::error_code{});
}

std::array<AckSlot, kAckStreams> AckSlots::slots() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

bool AckSlots::repeats_pending() const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(slots_, [](const AckSlot& s) { return s.last_sent && s.remaining > 0; });
}

std::vector<proto::ControllerDatagram::Ack> AckSlots::take_due_repeats() {
  std::vector<proto::ControllerDatagram::Ack> due;
  const base::TimePoint now = clock_.now();
  std::lock_guard lock(mutex_);
  for (AckSlot& s : slots_) {
    // An acknowledgement first sent at 0 ms is due again at 30, 60 and 90 ms at the earliest, four
    // sends in all.
    if (!s.last_sent || s.remaining == 0 || now - *s.last_sent < kAckSpacing) continue;
    --s.remaining;
    s.last_sent = now;
    due.push_back({s.seq, s.arrived, s.stream});
  }
  return due;
}

base::Awaitable<void> AckSlots::woken() { return base::wait_for(wake_); }

}  // namespace quillet::link::paths

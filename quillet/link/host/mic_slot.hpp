// Where the controller's microphone packets go: the desktop session puts the
// sender of its microphone thread's queue here while the microphone runs.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"

namespace quillet::link::host {

// The microphone thread's queue holds this many packets.
inline constexpr std::size_t kMicQueue = 32;

class MicPacketSlot {
 public:
  // Installs the queue's sender, dropping one that was there.
  void set(base::Sender<Bytes> sender) {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }

 private:
  friend void deliver_mic_packet(MicPacketSlot& slot, Bytes packet);
  std::mutex mutex_;
  std::optional<base::Sender<Bytes>> sender_;  // guarded by mutex_
};

// Hands one packet to the microphone without waiting. Without a microphone,
// with its queue full or its thread gone, the packet is dropped silently:
// stale sound is worth nothing.
inline void deliver_mic_packet(MicPacketSlot& slot, Bytes packet) {
  std::lock_guard lock(slot.mutex_);
  if (slot.sender_) (void)slot.sender_->try_send(std::move(packet));
}

}  // namespace quillet::link::host

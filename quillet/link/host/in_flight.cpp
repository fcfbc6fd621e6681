/*
 * Keeps the written frames in sending order under one mutex, so acknowledgements trim from the
 * front while a loss report removes the later ones.
 */
#include "quillet/link/host/in_flight.hpp"

#include <vector>

namespace quillet::link::host {

void InFlightFrames::add(std::uint32_t seq, quic::SendStream stream) {
  quic::SendStream evicted;  // released after the lock
  std::lock_guard lock(mutex_);
  if (frames_.size() >= kInFlightLimit) {
    evicted = std::move(frames_.front().second);
    frames_.pop_front();
  }
  frames_.emplace_back(seq, std::move(stream));
}

void InFlightFrames::acknowledge(std::uint32_t seq) {
  // Declared before the lock, so the streams are destroyed after it is released.
  std::vector<quic::SendStream> done;
  std::lock_guard lock(mutex_);
  // Works across the wrap: with 0xFFFFFFFF in front and `seq` 0 the difference is -1, so that
  // frame leaves.
  while (!frames_.empty() && !seq_after(frames_.front().first, seq)) {
    done.push_back(std::move(frames_.front().second));
    frames_.pop_front();
  }
}

std::size_t InFlightFrames::abandon_frames_after(std::uint32_t decoded) {
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  std::erase_if(frames_, [&](auto& entry) {
    if (!seq_after(entry.first, decoded)) return false;
    // An entry without a stream is still removed and counted.
    if (entry.second) entry.second.reset(0);
    ++removed;
    return true;
  });
  return removed;
}

std::deque<std::uint32_t> InFlightFrames::sequences() const {
  std::lock_guard lock(mutex_);
  std::deque<std::uint32_t> out;
  for (const auto& entry : frames_) out.push_back(entry.first);
  return out;
}

}  // namespace quillet::link::host

// A session's registration with the end of remote control. The session task
// and the desktop session record each hold the slot: whichever lets go last
// reports a controller still registered as gone without a clean leave, so a
// task dropped before its own report still tells the ending module.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "quillet/app/host/ending/ending.hpp"

namespace quillet::host {

class EndingSlot {
 public:
  static constexpr int kRegistered = 0;
  static constexpr int kUnregistered = 2;

  EndingSlot(std::uint64_t key, std::shared_ptr<Ending> ending) : key_(key), ending_(std::move(ending)) {}
  EndingSlot(const EndingSlot&) = delete;
  EndingSlot& operator=(const EndingSlot&) = delete;
  ~EndingSlot() {
    if (state_ == kRegistered) ending_->controller_left(key_, false);
  }

  // Registers the controller; a registered slot stays as it is.
  void joined() {
    std::lock_guard lock(mutex_);
    if (state_ == kRegistered) return;
    state_ = kRegistered;
    ending_->controller_joined(key_);
  }
  // The task's report: the slot leaves its registration, telling the ending
  // module only when it was registered.
  void report(bool graceful) {
    int old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(state_, kUnregistered);
    }
    if (old != kUnregistered) ending_->controller_left(key_, graceful);
  }
  [[nodiscard]] int state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  std::uint64_t key_;
  std::shared_ptr<Ending> ending_;
  mutable std::mutex mutex_;
  int state_ = kUnregistered;  // guarded by mutex_
};

}  // namespace quillet::host

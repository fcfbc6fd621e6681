// Whether the screen is locked when the remote control ends: one flag for
// the process, first taken from config.toml, switched while it runs.
#pragma once

#include <atomic>

namespace quillet::host {

class LockOnEndFlag {
 public:
  explicit LockOnEndFlag(bool first) : on_(first) {}
  [[nodiscard]] bool get() const { return on_.load(); }
  void set(bool on) { on_.store(on); }

 private:
  std::atomic<bool> on_;
};

// The process's flag; its first value is config.toml's lock_on_end.
[[nodiscard]] LockOnEndFlag& lock_on_end();

}  // namespace quillet::host

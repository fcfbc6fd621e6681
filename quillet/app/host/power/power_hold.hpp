// Keeps the computer awake while controllers are connected: one request for
// the whole process, counted by the sessions that hold it. The first holder
// makes and sets it, the last one clears and closes it. The operating
// system's side sits behind PowerRequests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "quillet/base/error.hpp"

namespace quillet::host::power {

// The request's two kinds, by their system numbers.
enum class PowerRequestType : std::uint32_t { Display = 0, System = 1 };

// The system's power request: at most one exists at a time.
class PowerRequests {
 public:
  virtual ~PowerRequests() = default;
  [[nodiscard]] virtual base::Result<void> create() = 0;
  [[nodiscard]] virtual base::Result<void> set(PowerRequestType type) = 0;
  virtual void clear(PowerRequestType type) = 0;
  virtual void close() = 0;
  // Turns a dark display on and restarts its idle timer, once.
  virtual void wake_display() = 0;
};

class PowerHold {
 public:
  explicit PowerHold(std::shared_ptr<PowerRequests> requests) : requests_(std::move(requests)) {}

  // A session starts: it counts among the holders (once, whatever
  // `holds_power` said, which is set), and the display is woken unless its
  // controller asked for privacy mode from the start.
  void hold(bool& holds_power, bool privacy_at_start);
  // One holder's share given back; the last one clears the request.
  void clear();

  [[nodiscard]] std::uint64_t holders() const;

 private:
  const std::shared_ptr<PowerRequests> requests_;
  mutable std::mutex mutex_;
  std::uint64_t holders_ = 0;  // guarded by mutex_
  bool request_ = false;       // guarded by mutex_; made and not yet closed
};

}  // namespace quillet::host::power

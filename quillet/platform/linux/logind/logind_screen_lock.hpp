// The screen lock on logind: the session this process belongs to, or seat0's
// active session when it has none (the service's host process), is asked to
// lock; its LockedHint tells whether the lock screen is up.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "quillet/app/host/ending/ending_module.hpp"

namespace quillet::platform::logind {

class Bus;

class LogindScreenLock final : public host::ending::ScreenLock {
 public:
  // `bus_address` empty: the system bus.
  explicit LogindScreenLock(std::string bus_address = {});
  ~LogindScreenLock() override;

  [[nodiscard]] base::Result<void> lock() override;
  [[nodiscard]] bool locked() override;

 private:
  const std::string bus_address_;
  std::mutex mutex_;
  std::unique_ptr<Bus> bus_;  // guarded by mutex_; from the last lock on
  std::string session_;       // guarded by mutex_; the object path locked last
};

}  // namespace quillet::platform::logind

// For tests: a console channel and observer that remember what they were
// told, and refuse on request.
#pragma once

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillet/link/console/console.hpp"
#include "quillet/link/console/messages.hpp"

namespace quillet::link::console::testing {

class RecordingChannel final : public ConsoleChannel {
 public:
  bool send_media(Bytes packet) override {
    std::lock_guard lock(mutex_);
    if (refusing_) return false;
    media_.push_back(std::move(packet));
    return true;
  }
  bool send_event(SessionEvent event) override {
    std::lock_guard lock(mutex_);
    if (refusing_) return false;
    events_.push_back(std::move(event));
    return true;
  }
  void refuse(bool on) {
    std::lock_guard lock(mutex_);
    refusing_ = on;
  }
  std::vector<Bytes> media() const {
    std::lock_guard lock(mutex_);
    return media_;
  }
  std::vector<SessionEvent> typed_events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events as the page reads them.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : typed_events()) out.push_back(nlohmann::json::parse(session_event_text(e).value_or("null")));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  bool refusing_ = false;             // guarded by mutex_
  std::vector<Bytes> media_;          // guarded by mutex_
  std::vector<SessionEvent> events_;  // guarded by mutex_
};

class RecordingObserver final : public ConsoleObserver {
 public:
  void server_state(const relay::ServerStatus& status) override {
    std::lock_guard lock(mutex_);
    states_.push_back(status);
  }
  void host_online(std::uint32_t code) override {
    std::lock_guard lock(mutex_);
    online_.push_back(code);
  }
  std::vector<relay::ServerStatus> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<std::uint32_t> online() const {
    std::lock_guard lock(mutex_);
    return online_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<relay::ServerStatus> states_;  // guarded by mutex_
  std::vector<std::uint32_t> online_;        // guarded by mutex_
};

}  // namespace quillet::link::console::testing

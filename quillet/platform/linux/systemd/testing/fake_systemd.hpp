// A systemd of the tests' own for the program's unit, on a bus the test
// already runs (the fake logind's). It owns org.freedesktop.systemd1 with
// LoadUnit, StartUnit and StopUnit, and the unit's LoadState, ActiveState and
// ExecStart. StartUnit runs the unit's command as systemd does, with
// NOTIFY_SOCKET, INVOCATION_ID and STATE_DIRECTORY set: the unit is
// activating until READY=1 comes, then active; StopUnit sends SIGTERM and the
// unit is deactivating until its process ends, then inactive (or failed,
// when it ended with another status than 0). Calls, notify messages and the
// process's end are recorded as lines:
//   "LoadUnit quillet.service"  "StartUnit quillet.service"  "StopUnit quillet.service"  "Reload"
//   "notify READY=1"  "notify STOPPING=1"  "exited 0"
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::platform::systemd::testing {

struct FakeSystemdOptions {
  // The unit's ExecStart; empty: the unit is not found.
  std::vector<std::string> command;
  // Where an installer writes the unit; empty: `command` is the unit's.
  std::filesystem::path root;
  // StopUnit is taken but nothing is sent: the unit never stops.
  bool never_stops = false;
  // Called with each recorded line, on the fake's own thread.
  std::function<void(const std::string&)> on_record;
};

class FakeSystemd {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<FakeSystemd>> start(const std::string& bus_address,
                                                                        FakeSystemdOptions options);
  // Ends the unit's process (SIGKILL) if it still runs.
  ~FakeSystemd();
  FakeSystemd(const FakeSystemd&) = delete;
  FakeSystemd& operator=(const FakeSystemd&) = delete;

  [[nodiscard]] std::vector<std::string> records() const;
  [[nodiscard]] bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  [[nodiscard]] std::string active_state() const;
  // The notify socket's path.
  [[nodiscard]] std::filesystem::path notify_socket() const;

  struct State;

 private:
  explicit FakeSystemd(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillet::platform::systemd::testing

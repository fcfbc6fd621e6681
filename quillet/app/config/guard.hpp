// Start-up adoption of config.toml and the guard that watches it: the guard
// keeps the last good text current while the user edits the file and puts
// the file back, with the program's own data, when someone deletes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "quillet/base/error.hpp"

namespace quillet::config {

class Store;

// How often the guard looks at the file.
inline constexpr std::chrono::seconds kGuardInterval{3};

// Start-up: adopts a valid file as the last good text (without rewriting it),
// leaves an invalid one alone, and creates a missing one from the template.
[[nodiscard]] base::Result<> ensure_file(Store& store);
[[nodiscard]] base::Result<> ensure_file();

// One guard, its passes driven by whoever owns it: the thread below sleeps
// between passes, tests call `pass` directly.
class Guard {
 public:
  explicit Guard(Store& store) : store_(store) {}
  // One look at the file. Returns false once the store has stepped aside and
  // the guard should end.
  bool pass();

 private:
  Store& store_;
  std::optional<std::filesystem::file_time_type> seen_;  // the last modification time read
};

// Starts the "quillet-config" thread running the guard of the process's
// store, every `kGuardInterval`; without a path, starts nothing.
void spawn_guard_thread();
// The thread's body: sleep, pass, until the store steps aside.
void guard_loop(Store& store);

}  // namespace quillet::config

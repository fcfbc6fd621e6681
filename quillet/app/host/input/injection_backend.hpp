// Where input records go: an input thread hands each list to a sink (the
// process's injector), which plays it on a backend (the display server's
// own injection), made on the injector's thread and used there alone.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "quillet/app/host/input/input_records.hpp"
#include "quillet/base/error.hpp"

namespace quillet::input {

// Where an input thread hands each list: the process's injector.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Never waits; fails only when the lists can't go anywhere.
  [[nodiscard]] virtual base::Result<void> submit(std::vector<InputRecord> records) = 0;
};

class InjectionBackend {
 public:
  virtual ~InjectionBackend() = default;
  // One event's records, or one text piece's, as one list.
  virtual void inject(std::span<const InputRecord> records) = 0;
  // How long the injector may stay idle before `idle` is due; none while
  // nothing waits to be tidied up.
  [[nodiscard]] virtual std::optional<std::chrono::milliseconds> idle_after() const { return std::nullopt; }
  virtual void idle() {}
};

}  // namespace quillet::input

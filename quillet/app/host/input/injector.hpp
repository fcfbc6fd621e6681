// The one injector of the process, thread "quillet-input": every
// controller's input thread hands it each event's records as one list, and
// it plays the lists one at a time, so that two controllers' events never
// interleave inside an event. It starts with the first list and lives as
// long as the process.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "quillet/app/host/input/injection_backend.hpp"
#include "quillet/app/host/input/input_records.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::input {

using BackendFactory = std::function<std::unique_ptr<InjectionBackend>()>;
// Starts a detached thread with the design name `name` running `body`; the
// system refusing a thread is the error.
using ThreadSpawner = std::function<base::Result<void>(std::string_view name, std::function<void()> body)>;
[[nodiscard]] base::Result<void> spawn_detached(std::string_view name, std::function<void()> body);

class Injector final : public RecordSink {
 public:
  // `backend` is called on the injector's thread, which waits on `clock`.
  Injector(BackendFactory backend, base::Clock& clock, ThreadSpawner spawn = spawn_detached);
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Hands one list over, starting the thread with the first. Never waits.
  // Fails only when the thread can't be started ("spawn input thread");
  // the next submit tries again.
  [[nodiscard]] base::Result<void> submit(std::vector<InputRecord> records) override;

  // The process's injector, on the X server of $DISPLAY.
  [[nodiscard]] static Injector& process();

 private:
  BackendFactory backend_;
  base::Clock& clock_;
  ThreadSpawner spawn_;
  std::mutex mutex_;
  std::optional<base::Sender<std::vector<InputRecord>>> sender_;  // guarded by mutex_; set once started
};

// Moves the state's records to the injector, leaving none; nothing to do
// when there are none.
[[nodiscard]] base::Result<void> submit_to_injector(RecordSink& injector, InputState& state);

// The thread's body: one list at a time, after moving to the input desktop.
void run_injector(base::Receiver<std::vector<InputRecord>> lists, InjectionBackend& backend, base::Clock& clock);

}  // namespace quillet::input

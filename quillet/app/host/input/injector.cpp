/*
 * Carries lists of input records from the threads that submit them to one thread that plays them
 * on a backend. The first submit starts that thread and keeps the sending end of an unbounded
 * channel, shared under the mutex; run_injector takes lists from the other end in order. When no
 * list comes within the time the backend asked for, its idle runs instead.
 */
#include "quillet/app/host/input/injector.hpp"

#include <cerrno>
#include <system_error>
#include <thread>

#include "quillet/app/host/input/input_desktop.hpp"
#include "quillet/base/thread_name.hpp"
#include "quillet/platform/linux/x11/xtest_injector.hpp"

namespace quillet::input {

base::Result<void> spawn_detached(std::string_view name, std::function<void()> body) {
  try {
    std::thread([name = std::string(name), body = std::move(body)] {
      base::set_thread_name(name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail("{}", e.code().message());
  }
  return {};
}

Injector::Injector(BackendFactory backend, base::Clock& clock, ThreadSpawner spawn)
    : backend_(std::move(backend)), clock_(clock), spawn_(std::move(spawn)) {}

base::Result<void> Injector::submit(std::vector<InputRecord> records) {
  std::unique_lock lock(mutex_);
  if (!sender_) {
    auto [tx, rx] = base::unbounded_channel<std::vector<InputRecord>>(base::plain_thread_executor());
    // std::function takes only copyable callables, so the receiver sits behind a shared_ptr, which
    // can be copied.
    auto body = [rx = std::make_shared<base::Receiver<std::vector<InputRecord>>>(std::move(rx)),
                 factory = backend_, &clock = clock_]() mutable {
      auto backend = factory();
      run_injector(std::move(*rx), *backend, clock);
    };
    if (auto started = spawn_("quillet-input", std::move(body)); !started) {
      return std::unexpected(std::move(started).error().context("spawn input thread"));
    }
    // Set only after the thread has started: a refusal leaves it empty, so the next submit builds
    // a new channel and tries again.
    sender_ = std::move(tx);
  }
  // An injector that has gone takes nothing more; the list is dropped.
  (void)sender_->try_send(std::move(records));
  return {};
}

Injector& Injector::process() {
  // Never destroyed: its thread may still inject while the process exits.
  static auto* injector = new Injector(
      [] { return platform::x11::xtest_injection_backend(); }, base::system_clock());
  return *injector;
}

base::Result<void> submit_to_injector(RecordSink& injector, InputState& state) {
  if (state.records.empty()) return {};
  // The records leave the state before submit runs, so they are gone from it even when submit
  // fails.
  return injector.submit(std::exchange(state.records, {}));
}

void run_injector(base::Receiver<std::vector<InputRecord>> lists, InjectionBackend& backend, base::Clock& clock) {
  for (;;) {
    std::optional<std::vector<InputRecord>> list;
    // Asked anew each round, since playing a list or running idle can change the answer.
    if (const auto idle = backend.idle_after()) {
      auto next = lists.recv_until(clock, clock.now() + *idle);
      if (!next && next.error() == base::RecvEnd::timed_out) {
        backend.idle();
        continue;
      }
      if (next) list = std::move(*next);
    } else {
      list = lists.recv_blocking();
    }
    if (!list) return;
    switch_to_input_desktop();
    backend.inject(*list);
  }
}

}  // namespace quillet::input

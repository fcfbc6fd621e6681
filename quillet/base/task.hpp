// Owned asynchronous tasks: dropping the handle cancels the task.
//
// A cancelled task stops at its next wait (the awaited operation ends with
// operation_aborted and the coroutine unwinds), so its destructors do the
// clean-up. Each task runs on its own strand, so a task is never run on two
// threads at once even on a multi-threaded runtime.
#pragma once

#include <atomic>
#include <concepts>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "quillet/base/asio.hpp"

namespace quillet::base {

class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() { cancel(); }

  // Asks the task to stop; safe from any thread, idempotent.
  void cancel();
  [[nodiscard]] bool finished() const;
  [[nodiscard]] bool valid() const { return state_ != nullptr; }
  // Completes when the task has ended (at once for an empty handle).
  Awaitable<void> wait() const;

 private:
  struct State;
  friend TaskHandle spawn(Executor ex, Awaitable<void> body, std::string_view name);
  std::shared_ptr<State> state_;
};

// Starts `body` on `ex`. An exception other than cancellation escaping the
// body is logged with the task's name; it never reaches the runtime.
[[nodiscard]] TaskHandle spawn(Executor ex, Awaitable<void> body, std::string_view name = "task");

// Starts the coroutine function `f`, keeping `f` (and so its captures) alive
// for as long as the task runs. Prefer this to `spawn(ex, lambda())`: a
// lambda called in place dies at the end of the statement, and a coroutine
// that reads its captures after its first wait reads freed memory.
template <std::invocable F>
[[nodiscard]] TaskHandle spawn(Executor ex, F f, std::string_view name = "task") {
  return spawn(ex, [](F fn) -> Awaitable<void> { co_await fn(); }(std::move(f)), name);
}

}  // namespace quillet::base

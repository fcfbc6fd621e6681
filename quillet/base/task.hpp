// Owned asynchronous tasks: dropping the handle cancels the task.
//
// A cancelled task stops at its next wait (the awaited operation ends with
// operation_aborted and the coroutine unwinds), so its destructors do the
// clean-up. Each task runs on its own strand, so a task is never run on two
// threads at once even on a multi-threaded runtime.
//
// The rule that keeps this safe: a long-lived coroutine owns (shares) what it
// uses. It takes no reference to an object that may die first: a cancelled
// task still runs its unwinding after its owner has gone, and a task that
// only holds references reads freed memory then. Pass shared_ptrs, values and
// handles; references only to what outlives the task by construction (the
// process's clock, a group closed before the object goes).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "quillet/base/asio.hpp"

namespace quillet::base {

namespace detail {
struct TaskState;
struct GroupState;
}  // namespace detail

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
  friend TaskHandle spawn(Executor ex, Awaitable<void> body, std::string_view name);
  friend struct detail::GroupState;
  std::shared_ptr<detail::TaskState> state_;
};

// Stops a task that nobody owns. Copies may sit in tables and callbacks; none
// keeps the task alive or running, and aborting an ended task (or aborting
// twice) does nothing.
class AbortHandle {
 public:
  AbortHandle() = default;
  // Asks the task to stop; safe from any thread.
  void abort() const;
  // True once the task has ended (and for an empty handle).
  [[nodiscard]] bool finished() const;

 private:
  friend AbortHandle spawn_detached(Executor ex, Awaitable<void> body, std::string_view name);
  friend struct detail::GroupState;
  explicit AbortHandle(std::weak_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::weak_ptr<detail::TaskState> state_;
};

// Starts `body` on `ex`. An exception other than cancellation escaping the
// body is logged with the task's name; it never reaches the runtime.
[[nodiscard]] TaskHandle spawn(Executor ex, Awaitable<void> body, std::string_view name = "task");

// Starts `body` on `ex` owned by no one: it runs to its end or until aborted.
// For a task that outlives what started it (a table entry, a call).
AbortHandle spawn_detached(Executor ex, Awaitable<void> body, std::string_view name = "task");

// A lambda called in place dies at the end of the statement, and a coroutine
// that reads its captures after its first wait reads freed memory: these
// overloads keep `f` (and so its captures) alive for as long as the task runs.
namespace detail {
template <std::invocable F>
Awaitable<void> keep_alive(F f) {
  co_await f();
}
}  // namespace detail
template <std::invocable F>
[[nodiscard]] TaskHandle spawn(Executor ex, F f, std::string_view name = "task") {
  return spawn(ex, detail::keep_alive(std::move(f)), name);
}
template <std::invocable F>
AbortHandle spawn_detached(Executor ex, F f, std::string_view name = "task") {
  return spawn_detached(ex, detail::keep_alive(std::move(f)), name);
}

// Starts tasks into a group without owning it: what a group's own tasks keep
// to start siblings. Nothing starts once the group is closing or gone.
class GroupSpawner {
 public:
  GroupSpawner() = default;
  // An empty (finished) handle when the body was not started.
  AbortHandle spawn(Awaitable<void> body, std::string_view name = "task") const;
  template <std::invocable F>
  AbortHandle spawn(F f, std::string_view name = "task") const {
    return spawn(detail::keep_alive(std::move(f)), name);
  }

 private:
  friend class TaskGroup;
  explicit GroupSpawner(std::shared_ptr<detail::GroupState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::GroupState> state_;
};

// Tasks that end together. `close()` cancels every child and completes once
// the last has ended, so that what they used can go safely after it;
// dropping a group that was not closed cancels its children without waiting.
// A child failing is logged and leaves its siblings running.
class TaskGroup {
 public:
  explicit TaskGroup(Executor ex);
  TaskGroup(TaskGroup&&) noexcept = default;
  TaskGroup& operator=(TaskGroup&&) = delete;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // An empty (finished) handle when the group is closing.
  AbortHandle spawn(Awaitable<void> body, std::string_view name = "task") const {
    return spawner().spawn(std::move(body), name);
  }
  template <std::invocable F>
  AbortHandle spawn(F f, std::string_view name = "task") const {
    return spawner().spawn(std::move(f), name);
  }
  [[nodiscard]] GroupSpawner spawner() const { return GroupSpawner(state_); }

  // Cancels every child and completes when the last has ended; no child
  // starts after. Safe to call more than once and from several tasks.
  Awaitable<void> close();
  // Children not yet ended.
  [[nodiscard]] std::size_t running() const;

 private:
  std::shared_ptr<detail::GroupState> state_;
};

}  // namespace quillet::base

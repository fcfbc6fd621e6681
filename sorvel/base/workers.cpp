/*
 * Runs tasks on named threads that a group owns, and ends them together. Each thread sets its own
 * done flag under the shared `finished_` mutex once its task returns, so idle and the bounded stop
 * can learn of that without joining. Both stops set `stopping_` and take the list out under
 * mutex_, then wait without that lock, so other calls aren't held up meanwhile.
 */
#include "sorvel/base/workers.hpp"

#include "quillet/base/thread_name.hpp"

namespace sorvel::base {

void WorkerGroup::start(std::string_view name, std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  // Finished workers are joined here, so that a long-lived group doesn't keep
  // their stacks.
  std::erase_if(workers_, [](Worker& w) {
    // The flag is set after the task has returned, so this join under mutex_ is short.
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([name = std::string(name), fn = std::move(fn), done, finished = finished_](std::stop_token st) {
    quillet::base::set_thread_name(name);
    fn(st);
    // stop_and_join_for checks the flags under this mutex, so the store can't slip in between its
    // check and its sleep and lose the wakeup.
    std::lock_guard lock(finished->mutex);
    done->store(true);
    finished->cv.notify_all();
  });
  workers_.push_back(Worker{std::move(done), std::move(thread)});
}

void WorkerGroup::stop_and_join() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  // All are asked before the first join, so they wind down side by side.
  for (auto& w : workers) w.thread.request_stop();
  for (auto& w : workers) w.thread.join();
}

bool WorkerGroup::stop_and_join_for(std::chrono::milliseconds bound) {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.request_stop();
  bool all = true;
  {
    std::unique_lock lock(finished_->mutex);
    all = finished_->cv.wait_for(lock, bound, [&] {
      for (const auto& w : workers) {
        if (!w.done->load()) return false;
      }
      return true;
    });
  }
  if (!all) {
    // Kept, not joined: the caller ends the process rather than wait.
    std::lock_guard lock(mutex_);
    for (auto& w : workers) {
      if (w.done->load()) {
        w.thread.join();
      } else {
        // Moved back, because destroying a running jthread here would join it without a bound.
        workers_.push_back(std::move(w));
      }
    }
    return false;
  }
  for (auto& w : workers) w.thread.join();
  return true;
}

bool WorkerGroup::idle() const {
  std::lock_guard lock(mutex_);
  for (const auto& w : workers_) {
    if (!w.done->load()) return false;
  }
  return true;
}

}  // namespace sorvel::base

// The launcher's long tasks run on plain threads, each owned by a group that
// stops and joins them: a task never outlives what it reports to.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorvel::base {

class WorkerGroup {
 public:
  WorkerGroup() = default;
  ~WorkerGroup() { stop_and_join(); }
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Runs `fn` on a new thread named `name`; `fn` should return soon after its
  // token asks it to stop. A thread that can't start throws std::system_error:
  // the launcher can't go on without its workers. After stop_and_join has
  // begun, nothing more starts.
  void start(std::string_view name, std::function<void(std::stop_token)> fn);
  // Asks every worker to stop and waits for all of them. Safe to call more
  // than once; a worker may not call it.
  void stop_and_join();
  // Whether every worker has returned.
  [[nodiscard]] bool idle() const;

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  mutable std::mutex mutex_;
  bool stopping_ = false;         // guarded by mutex_
  std::vector<Worker> workers_;   // guarded by mutex_
};

}  // namespace sorvel::base

// The launcher's long tasks run on plain threads, each owned by a group that
// stops and joins them: a task never outlives what it reports to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // The same within `bound`: false when a worker still runs then (it is
  // left running, and the group must not be destroyed while it does).
  [[nodiscard]] bool stop_and_join_for(std::chrono::milliseconds bound);
  // Whether every worker has returned.
  [[nodiscard]] bool idle() const;

 private:
  // Workers say here that they have returned.
  struct Finished {
    std::mutex mutex;
    std::condition_variable cv;
  };
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::shared_ptr<Finished> finished_ = std::make_shared<Finished>();
  mutable std::mutex mutex_;
  bool stopping_ = false;         // guarded by mutex_
  std::vector<Worker> workers_;   // guarded by mutex_
};

}  // namespace sorvel::base

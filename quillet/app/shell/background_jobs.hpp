// The desktop application's short blocking jobs (a start of the service, a
// settings file, a browser's start), each on a thread of its own that this
// owner joins, so that none outlives the state it uses.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace quillet::shell {

class BackgroundJobs {
 public:
  BackgroundJobs() = default;
  ~BackgroundJobs() { join(); }
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Starts `job` on a thread of its own; a thread that can't be started
  // stops the process. Once `join` has begun a job is dropped unrun: what
  // it would use is about to go.
  void start(std::function<void()> job);
  // Waits for every job started and takes no more.
  void join();
  // `start` as the desktop's parts and commands take it.
  [[nodiscard]] std::function<void(std::function<void()>)> starter() {
    return [this](std::function<void()> job) { start(std::move(job)); };
  }

 private:
  struct Job {
    std::thread thread;
    bool done = false;  // guarded by mutex_; its thread is ending
  };

  std::mutex mutex_;
  std::list<Job> jobs_;  // guarded by mutex_; a node stays put while its thread runs
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace quillet::shell

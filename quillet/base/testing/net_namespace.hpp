// For tests of addresses and routes: a thread in a network namespace of its
// own. What runs through `run`, and every command `sh` starts, sees only the
// links made there, so no test depends on this machine's network. Needs
// the right to make namespaces (root, as the tests run).
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace quillet::base::testing {

class NetNamespace {
 public:
  NetNamespace() {
    std::promise<bool> made;
    auto result = made.get_future();
    thread_ = std::thread([this, &made] {
      tid_ = ::gettid();
      made.set_value(::unshare(CLONE_NEWNET) == 0);
      serve();
    });
    ok_ = result.get();
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  // Whether the namespace was made.
  [[nodiscard]] bool ok() const { return ok_; }
  // Names the namespace to `ip link set … netns`.
  [[nodiscard]] pid_t tid() const { return tid_; }

  // Runs `f` inside and waits for it.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return done.get();
  }

  // A shell command inside; its exit status.
  int sh(const std::string& command) {
    return run([&] { return std::system(command.c_str()); });
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  bool ok_ = false;
  pid_t tid_ = 0;
  std::thread thread_;
};

}  // namespace quillet::base::testing

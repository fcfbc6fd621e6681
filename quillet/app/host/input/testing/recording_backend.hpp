// An injection backend that keeps every list it is given, for tests of the
// input thread and the injector.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "quillet/app/host/input/injection_backend.hpp"

namespace quillet::input::testing {

struct Recorded {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<InputRecord>> lists;  // guarded by mutex
  int backends = 0;                             // made, guarded by mutex
  bool gone = false;                            // the injector thread ended, guarded by mutex

  // Waits (bounded) until `n` lists arrived; false if they didn't.
  bool wait_lists(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return lists.size() >= n; });
  }
  bool wait_gone() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return gone; });
  }
  std::vector<std::vector<InputRecord>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lists, {});
  }
};

class RecordingBackend final : public InjectionBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<Recorded> out) : out_(std::move(out)) {
    std::lock_guard lock(out_->mutex);
    ++out_->backends;
  }
  ~RecordingBackend() override {
    std::lock_guard lock(out_->mutex);
    out_->gone = true;
    out_->changed.notify_all();
  }
  void inject(std::span<const InputRecord> records) override {
    std::lock_guard lock(out_->mutex);
    out_->lists.emplace_back(records.begin(), records.end());
    out_->changed.notify_all();
  }

 private:
  std::shared_ptr<Recorded> out_;
};

}  // namespace quillet::input::testing

// For tests: a sound source that delivers what the test queues, opens or
// fails as told, and names whichever default device the test sets.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quillet/app/host/audio/loopback_source.hpp"

namespace quillet::audio::testing {

struct ScriptedFragment {
  Bytes data;
  std::size_t frames = 0;
  bool silent = false;
  std::optional<base::TimePoint> instant;
};

class ScriptedSource final : public LoopbackSource {
 public:
  explicit ScriptedSource(StreamFormat format = {}) : format_(format) {}

  // What the next opens fail with; none: they succeed.
  void fail_opens(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    open_error_ = std::move(error);
  }
  void set_default_device(std::string id) {
    std::lock_guard lock(mutex_);
    device_ = std::move(id);
  }
  // Queued for the open stream (or the next one).
  void push(ScriptedFragment f) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(f));
  }
  // The stream's next call fails.
  void push_failure(std::string error) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(error));
  }
  // Frames of interleaved F32 stereo samples.
  void push_samples(const std::vector<float>& samples, std::optional<base::TimePoint> instant = std::nullopt) {
    ScriptedFragment f;
    f.data.resize(samples.size() * sizeof(float));
    std::memcpy(f.data.data(), samples.data(), f.data.size());
    f.frames = samples.size() / 2;
    f.instant = instant;
    push(std::move(f));
  }
  [[nodiscard]] int opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  // From now on the streams wait as a device's would, recording each wait
  // (frames asked for, limit) and returning at once.
  void answer_waits() {
    std::lock_guard lock(mutex_);
    answer_waits_ = true;
  }
  [[nodiscard]] std::vector<std::pair<std::size_t, base::Duration>> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  [[nodiscard]] bool drained() const {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }

  base::Result<std::unique_ptr<CaptureStream>> open() override {
    std::lock_guard lock(mutex_);
    ++opens_;
    if (open_error_) return base::fail("{}", *open_error_);
    return std::unique_ptr<CaptureStream>(new Stream(*this, device_));
  }

 private:
  class Stream final : public CaptureStream {
   public:
    Stream(ScriptedSource& source, std::string device) : source_(source), device_(std::move(device)) {}
    const std::string& device_id() const override { return device_; }
    StreamFormat format() const override { return source_.format_; }
    base::Result<std::optional<Fragment>> next() override {
      std::lock_guard lock(source_.mutex_);
      if (source_.queue_.empty()) return std::optional<Fragment>{};
      auto item = std::move(source_.queue_.front());
      source_.queue_.pop_front();
      if (auto* error = std::get_if<std::string>(&item)) return base::fail("{}", *error);
      current_ = std::move(std::get<ScriptedFragment>(item));
      return std::optional<Fragment>(Fragment{current_.data, current_.frames, current_.silent, current_.instant});
    }
    base::Result<std::string> default_device_id() override {
      std::lock_guard lock(source_.mutex_);
      return source_.device_;
    }
    bool wait_for_frames(std::size_t frames, base::Duration limit) override {
      std::lock_guard lock(source_.mutex_);
      if (!source_.answer_waits_) return false;
      source_.waits_.emplace_back(frames, limit);
      return true;
    }

   private:
    ScriptedSource& source_;
    std::string device_;
    ScriptedFragment current_;
  };

  const StreamFormat format_;
  mutable std::mutex mutex_;
  std::optional<std::string> open_error_;  // guarded by mutex_
  std::string device_ = "speakers";        // guarded by mutex_
  std::deque<std::variant<ScriptedFragment, std::string>> queue_;  // guarded by mutex_
  int opens_ = 0;                                                  // guarded by mutex_
  bool answer_waits_ = false;                                      // guarded by mutex_
  std::vector<std::pair<std::size_t, base::Duration>> waits_;      // guarded by mutex_
};

}  // namespace quillet::audio::testing

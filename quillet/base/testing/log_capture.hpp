// For tests: the records a test's code logs, as lines without time, safe to
// read while other threads go on logging.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "quillet/base/log_setup.hpp"

namespace quillet::base::testing {

class LogCapture {
 public:
  // Installs itself as the process's subscriber with `filter`.
  explicit LogCapture(std::string_view filter = "info") : sink_(std::make_shared<Sink>()) {
    log::replace_subscriber({log::Filter::parse(filter).value(), {.time = false}, {sink_}});
  }
  // Leaves a subscriber that writes nowhere.
  ~LogCapture() { log::replace_subscriber({log::Filter::parse("info").value(), {.time = false}, {}}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far that contain `text`.
  [[nodiscard]] std::vector<std::string> lines_with(std::string_view text) const {
    std::vector<std::string> found;
    std::istringstream lines(sink_->text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard lock(mutex_);
      return text_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t line;
      formatter_->format(msg, line);
      text_.append(line.data(), line.size());
    }
    void flush_() override {}

   private:
    std::string text_;  // guarded by mutex_
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace quillet::base::testing

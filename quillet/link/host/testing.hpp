// Helpers of the host link's tests.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/sinks/ostream_sink.h>

#include "quillet/base/log_filter.hpp"
#include "quillet/base/log_setup.hpp"

namespace quillet::link::host::testing {

// Routes every record at `level` and above into a string for the test's lifetime.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view level = "info") {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    base::log::replace_subscriber({base::log::Filter::parse(level).value(), {.time = false}, {sink}});
  }
  // Leaves a subscriber that writes nowhere: the string goes with the test.
  ~CapturedLog() { base::log::replace_subscriber({base::log::Filter::parse("info").value(), {.time = false}, {}}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  [[nodiscard]] std::string text() const { return out_.str(); }
  [[nodiscard]] std::size_t count(std::string_view needle) const {
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::ostringstream out_;
};

}  // namespace quillet::link::host::testing

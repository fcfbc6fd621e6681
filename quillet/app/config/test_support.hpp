// Helpers of the store's tests: a scratch directory and a captured log.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <spdlog/sinks/ostream_sink.h>

#include "quillet/base/log_filter.hpp"
#include "quillet/base/log_setup.hpp"

namespace quillet::config::testing {

class ScratchDir {
 public:
  ScratchDir() {
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("quillet-config-{}-{}", ::getpid(), n++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_; }
  [[nodiscard]] std::filesystem::path config() const { return dir_ / "config.toml"; }

 private:
  std::filesystem::path dir_;
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Routes every record into a string for the test's lifetime.
class CapturedLog {
 public:
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    base::log::replace_subscriber({base::log::Filter::parse("info").value(), {.time = false}, {sink}});
  }
  // Leaves a subscriber that writes nowhere: the string goes with the test,
  // and a later record must not write into it.
  ~CapturedLog() { base::log::replace_subscriber({base::log::Filter::parse("info").value(), {.time = false}, {}}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  [[nodiscard]] std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace quillet::config::testing

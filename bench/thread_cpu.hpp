// A named thread's CPU time, for benchmarks that weigh one worker thread of
// this process apart from the rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/thread_name.hpp"

namespace quillet::bench {

// The time on a CPU so far of this process's thread named `name` (as given to
// the thread-naming helper), from the scheduler's record; none while no such
// thread runs.
inline std::optional<std::uint64_t> thread_cpu_ns(std::string_view name) {
  const std::string comm_name = base::linux_thread_name(name);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != comm_name) continue;
    std::uint64_t ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    return ns;
  }
  return std::nullopt;
}

// How often that thread has been switched out so far (each wait that
// sleeps is one): its wake-ups.
inline std::optional<std::uint64_t> thread_switches(std::string_view name) {
  const std::string comm_name = base::linux_thread_name(name);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != comm_name) continue;
    std::ifstream status(task.path() / "status");
    std::uint64_t total = 0;
    for (std::string line; std::getline(status, line);) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || !std::string_view(line).substr(0, colon).ends_with("ctxt_switches")) continue;
      total += std::stoull(line.substr(colon + 1));
    }
    return total;
  }
  return std::nullopt;
}

}  // namespace quillet::bench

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

}  // namespace quillet::bench

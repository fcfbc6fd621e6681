// What the test fixtures that start a helper program (Xvfb, a sound daemon, a
// content server) need of it: the first line it prints, and its end.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <string>
#include <thread>

namespace quillet::base::testing {

// Sends `signal` and waits up to 5 s for the child to end, then kills it.
inline void end_child(pid_t pid, int signal = SIGTERM) {
  using namespace std::chrono_literals;
  ::kill(pid, signal);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

enum class NoLine { timed_out, ended };

// What `fd` carries up to its first newline (with whatever came after it in
// the same read), waiting at most `limit`.
inline std::expected<std::string, NoLine> read_first_line(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return std::unexpected(NoLine::timed_out);
    }
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::unexpected(NoLine::ended);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace quillet::base::testing

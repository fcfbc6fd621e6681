// Reading what a child process prints, within a bound.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace sorvel::platform::testing {

// The next line from `fd` without its '\n', or what came before the bound
// passed or the pipe closed. `buffer` keeps what followed the line.
inline std::string read_line(int fd, std::string& buffer,
                             std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (buffer.find('\n') == std::string::npos) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
  const auto nl = buffer.find('\n');
  std::string line = buffer.substr(0, nl);
  buffer.erase(0, nl == std::string::npos ? buffer.size() : nl + 1);
  return line;
}

// Everything `fd` gives until it closes (or the bound passes).
inline std::string read_all(int fd, std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
  std::string out;
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace sorvel::platform::testing

// For the pipes' tests: the other end of a host pipe or quit socket as a
// plain socket, read and written by the test's thread while it runs the
// code under test's io_context (`pump`) in between. Every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/platform/linux/process/unique_fd.hpp"

namespace quillet::service::testing {

using Pump = std::function<void()>;
inline constexpr std::chrono::seconds kPatience{10};

// Pumps until `done` holds; false when it didn't within the patience.
inline bool pump_until(const Pump& pump, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    pump();
    ::usleep(500);
  }
  return true;
}

class LinePeer {
 public:
  LinePeer(platform::UniqueFd fd, Pump pump) : fd_(std::move(fd)), pump_(std::move(pump)) {}

  // The next line without its line feed; none once the other end has
  // closed, or when nothing came within the patience.
  std::optional<std::string> line() {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (const std::size_t lf = buffer_.find('\n'); lf != std::string::npos) {
        std::string out = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return out;
      }
      if (ended_ || std::chrono::steady_clock::now() > give_up) return std::nullopt;
      read_some(1);
    }
  }
  // Pumps for `quiet` and tells whether no byte came meanwhile: for what
  // must not happen, so that a slow run can only miss a fault, never fail.
  bool silent(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
    const auto until = std::chrono::steady_clock::now() + quiet;
    while (buffer_.empty() && !ended_ && std::chrono::steady_clock::now() < until) read_some(1);
    return buffer_.empty() && !ended_;
  }
  // Waits for the other end to close, dropping what comes before.
  bool closed() {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!ended_ && std::chrono::steady_clock::now() < give_up) {
      read_some(1);
      buffer_.clear();
    }
    return ended_;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd p{fd_.get(), POLLOUT, 0};
      if (::poll(&p, 1, 1) <= 0) {
        pump_();
        continue;
      }
      // No SIGPIPE when the other end has closed: a test sees it as false.
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  [[nodiscard]] int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  void read_some(int wait_ms) {
    pump_();
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return;
    char buf[65536];
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended_ = true;
    }
  }

  platform::UniqueFd fd_;
  Pump pump_;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace quillet::service::testing

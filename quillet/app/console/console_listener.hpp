// The console's one listener: made on the first console_url, on 127.0.0.1
// with a port the system picks, with a random 32-digit token in the address;
// then an accept loop for the life of the process hands each socket to its
// connection task. Sockets are never inheritable by the shell's children.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "quillet/app/console/console_app.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::app::console {

// The token every connection compares its path with.
struct ConsoleToken {
  std::string hex;  // 32 lower-case hexadecimal digits
};

// Makes the listening socket (bound and listening) as an Asio acceptor;
// tests inject failures here.
using ListenerFactory = std::function<base::Result<boost::asio::ip::tcp::acceptor>(base::Executor)>;
[[nodiscard]] base::Result<boost::asio::ip::tcp::acceptor> loopback_listener(base::Executor ex);

// The once-cell of the address: one initialiser at a time, a failed one
// leaves it empty for the next caller.
class ConsoleAddress {
 public:
  explicit ConsoleAddress(ListenerFactory factory = loopback_listener) : factory_(std::move(factory)) {}
  ConsoleAddress(const ConsoleAddress&) = delete;
  ConsoleAddress& operator=(const ConsoleAddress&) = delete;

 private:
  friend std::expected<std::string, proto::Problem> console_url(ConsoleAddress& cell, const ConsoleApp& app);
  std::mutex mutex_;
  std::optional<std::string> address_;  // guarded by mutex_
  ListenerFactory factory_;
};

// "ws://127.0.0.1:<port>/<token>", the same on every call once made; or the
// Problem failed with the system's text.
[[nodiscard]] std::expected<std::string, proto::Problem> console_url(ConsoleAddress& cell, const ConsoleApp& app);

// 16 random bytes as 32 lower-case hex digits.
[[nodiscard]] std::string console_token(base::Random& random);

}  // namespace quillet::app::console

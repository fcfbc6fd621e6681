/*
 * Opens the console's loopback socket on demand and accepts its connections. console_url makes the
 * listener, reads back its port, draws a token, starts the accept loop and then caches the
 * address, all under the cell's mutex. The loop owns the acceptor and shares the token with the
 * connection tasks it starts; a failed accept is logged and followed by a pause, and doesn't end
 * it.
 */
#include "quillet/app/console/console_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>

#include "quillet/app/console/console_connection.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/task.hpp"
#include "quillet/version.hpp"

namespace quillet::app::console {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const base::log::Target kListenLog{"quillet_app::console"};

constexpr int kBacklog = 128;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Waits for a connection, then takes it with accept4 so that it is never
// inheritable, not even for a moment.
base::Awaitable<void> accept_console_connections(tcp::acceptor acceptor, std::shared_ptr<const ConsoleToken> token,
                                                 ConsoleApp app) {
  for (;;) {
    boost::system::error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    int fd = -1;
    if (!ec) {
      fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      // The waiting connection can be gone by the time accept4 runs; that is no failure, so the
      // loop waits again without a warning or a pause.
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)) continue;
      if (fd < 0) ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (ec) {
      QLOG_WARN(kListenLog, "accepting a console connection failed: {}", ec.message());
      // Some errors, such as running out of descriptors, leave the connection queued, so the next
      // wait would return at once; the pause keeps this from spinning.
      co_await app.clock->sleep_for(kAcceptPause);
      continue;
    }
    tcp::socket socket(app.runtime);
    // The socket owns fd only once assign succeeds; until then it has to be closed by hand.
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      QLOG_WARN(kListenLog, "accepting a console connection failed: {}", ec.message());
      co_await app.clock->sleep_for(kAcceptPause);
      continue;
    }
    base::spawn_detached(app.runtime, handle_console_connection(std::move(socket), token, app));
  }
}

}  // namespace

// An unset lang callback gives "en", and a missing config path becomes a JSON null, so both keys
// are present either way.
nlohmann::json make_app_info(const AppInfoInputs& in) {
  return nlohmann::json{{"version", std::string(kVersion)},
                        {"server", in.server},
                        {"pinned", in.pinned},
                        {"hostname", in.hostname},
                        {"lang", in.lang ? in.lang() : std::string("en")},
                        {"configPath", in.config_path ? nlohmann::json(*in.config_path) : nlohmann::json(nullptr)}};
}

base::Result<tcp::acceptor> loopback_listener(base::Executor ex) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::Error::last_os("socket"));
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail("{}", ec.message());
  }
  // Port 0 lets the system choose; console_url asks the acceptor for the result.
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return base::fail("{}", ec.message());
  return acceptor;
}

std::string console_token(base::Random& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  std::string hex;
  // The zero padding fixes the length: byte 0x0a gives "0a", not "a", so 16 bytes make the 32
  // digits the path check demands.
  for (auto b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

std::expected<std::string, proto::Problem> console_url(ConsoleAddress& cell, const ConsoleApp& app) {
  std::lock_guard lock(cell.mutex_);
  if (cell.address_) return *cell.address_;
  auto acceptor = cell.factory_(app.runtime);
  if (!acceptor) return std::unexpected(proto::Problem::failed(acceptor.error().chain_text()));
  boost::system::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(proto::Problem::failed(ec.message()));
  auto token = std::make_shared<const ConsoleToken>(ConsoleToken{console_token(*app.random)});
  std::string address = fmt::format("ws://127.0.0.1:{}/{}", local.port(), token->hex);
  base::spawn_detached(app.runtime, accept_console_connections(std::move(*acceptor), std::move(token), app));
  // Stored last: an early return above leaves the cell empty, and the next call starts afresh.
  cell.address_ = address;
  return address;
}

}  // namespace quillet::app::console

// What the relay benchmarks share: the relay in a child process, and peers
// that reach it from a chosen address of 127/8 and speak its control stream
// by hand.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "quillet/base/bytes.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/handshake.hpp"
#include "tools/relay/server.hpp"

namespace quillet::bench {

// A relay in a child process, at its defaults unless told otherwise: this
// build's, forked before the benchmark starts any thread, or the program
// `other_build` names (to compare another build of it). Killed when this
// goes.
class RelayProcess {
 public:
  explicit RelayProcess(tools::relay::RelayOptions options = {}, const char* other_build = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("relay-bench-{}", ::getpid());
    if (other_build) std::filesystem::create_directories(dir);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (other_build) {
        ::dup2(fds[1], 1);
        const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string(),
                   db = (dir / "dir.db").string();
        ::execl(other_build, other_build, "--listen", "127.0.0.1:0", "--cert", cert.c_str(), "--key", key.c_str(),
                "--directory", db.c_str(), static_cast<char*>(nullptr));
        std::_Exit(1);
      }
      boost::asio::io_context io;
      auto cert = link::quic::make_self_signed_certificate("quillet-relay");
      auto relay = cert ? tools::relay::Relay::start(io.get_executor(),
                                                     {boost::asio::ip::make_address("127.0.0.1"), 0},
                                                     cert->identity(), std::move(options))
                        : std::unexpected(cert.error());
      // The line the relay's program prints as it starts.
      const std::string line = fmt::format("quillet-relay listening on 127.0.0.1:{}\n",
                                           relay ? (*relay)->local_endpoint().port() : 0);
      (void)!::write(fds[1], line.data(), line.size());
      ::close(fds[1]);
      io.run();
      std::_Exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char c;
    while (pid_ > 0 && out.find('\n') == std::string::npos && ::read(fds[0], &c, 1) == 1) out += c;
    ::close(fds[0]);
    if (auto at = out.rfind(':'); at != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 1)));
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] double rss_mb() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
    }
    return 0;
  }
  // The CPU seconds the relay used so far.
  [[nodiscard]] double cpu_seconds() const {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid_));
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Raises the open files this process may hold to its hard limit: whether
// that is `count` or more.
inline bool open_files_allowed(std::size_t count) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur >= count;
}

// A relay peer from a chosen address of 127/8, its control stream open.
struct RelayPeer {
  std::shared_ptr<link::quic::Endpoint> endpoint;
  link::quic::Connection connection;
  link::quic::SendStream send;
  link::quic::RecvStream recv;
};

inline std::shared_ptr<link::quic::Endpoint> endpoint_at(const boost::asio::any_io_executor& ex,
                                                         const std::string& from) {
  auto bound = link::quic::bind_udp_socket({boost::asio::ip::make_address(from), 0}, false);
  if (!bound) return nullptr;
  return link::quic::Endpoint::create(ex, std::make_shared<link::quic::UdpSocket>(ex, std::move(*bound))).value();
}

// The next frame from the relay, read within `limit`; nothing otherwise.
inline boost::asio::awaitable<std::optional<Bytes>> next_frame(RelayPeer& p,
                                                               base::Duration limit = std::chrono::seconds(10)) {
  Bytes body;
  auto got = co_await base::with_timeout(base::system_clock(), limit,
                                         link::relay::read_frame(p.recv, body, proto::kServerFrameLimit));
  if (!got || !*got) co_return std::nullopt;
  co_return body;
}

// Connects from `ep`, sends the hello and `first`, and reads the relay's
// hello, each within `limit`; nothing when the relay refuses or doesn't
// answer.
inline boost::asio::awaitable<std::optional<RelayPeer>> join(
    std::shared_ptr<link::quic::Endpoint> ep, link::quic::udp::endpoint to, proto::PeerRole role,
    std::optional<proto::ServerRequest> first = std::nullopt,
    std::optional<link::quic::TransportConfig> transport = std::nullopt,
    base::Duration limit = std::chrono::seconds(10)) {
  if (!ep) co_return std::nullopt;
  RelayPeer p{ep, {}, {}, {}};
  auto config = link::relay::relay_client_config(std::nullopt, std::make_shared<link::quic::SeenCertificate>(), "relay");
  if (transport) config.transport = *transport;
  auto conn = co_await base::with_timeout(base::system_clock(), limit, ep->connect(to, config));
  if (!conn) co_return std::nullopt;
  p.connection = std::move(*conn);
  auto control = co_await p.connection.open_bi();
  if (!control) co_return std::nullopt;
  p.send = std::move(control->send);
  p.recv = std::move(control->recv);
  Bytes hello;
  proto::encode_peer_hello_frame(hello, proto::PeerHello{proto::PROTOCOL_VERSION, role, "bench", "Linux"});
  if (first) proto::encode_frame(hello, *first);
  if (!co_await p.send.write(hello) || !co_await next_frame(p, limit)) co_return std::nullopt;
  co_return p;
}

// The next message of type `Msg` among the relay's next few, each read
// within `limit`.
template <class Msg>
boost::asio::awaitable<std::optional<Msg>> next_of(RelayPeer& p, base::Duration limit = std::chrono::seconds(10)) {
  for (int i = 0; i < 8; ++i) {
    auto body = co_await next_frame(p, limit);
    if (!body) break;
    auto msg = proto::decode_server_msg(*body);
    auto* server = msg ? std::get_if<proto::ServerMsg>(&*msg) : nullptr;
    if (auto* m = server ? std::get_if<Msg>(&server->value) : nullptr) co_return *m;
  }
  co_return std::nullopt;
}

}  // namespace quillet::bench

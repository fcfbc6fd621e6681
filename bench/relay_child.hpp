// What the benchmarks of the relay in a process of its own share: the relay
// child (this build's, or another build's program, such as the one
// QUILLET_RELAY_BIN names), peers from any address of 127/8 that speak its
// control stream by hand, and an honest copy of 48 files read at 100 KB/s.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/loopback.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/handshake.hpp"
#include "quillet/proto/lane_header.hpp"
#include "tools/relay/server.hpp"

namespace quillet::bench::relay_child {

namespace asio = boost::asio;
namespace quic = link::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::size_t env_count(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Raises the open files this process may hold to its hard limit: whether
// that is `count` or more.
inline bool open_files_allowed(std::size_t count) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur >= count;
}

// Another build of the relay to run in place of this one's: its program, and
// the flags that give it the options this build's would get.
struct OtherBuild {
  const char* program = nullptr;  // none: this build's
  std::vector<std::string> args;
};
// The build QUILLET_RELAY_BIN names, to compare with this one; this one's
// when it is unset.
inline OtherBuild build_from_env(std::vector<std::string> args = {}) {
  return {std::getenv("QUILLET_RELAY_BIN"), std::move(args)};
}

// A relay in a child process: this build's with `options`, forked before any
// thread starts, or `other`'s program with its flags; killed when this goes.
class RelayChild {
 public:
  explicit RelayChild(tools::relay::RelayOptions options = {}, OtherBuild other = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const char* bin = other.program;
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("relay-bench-{}", ::getpid());
    if (bin) std::filesystem::create_directories(dir);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a bench that dies leaves no relay behind
      ::close(fds[0]);
      if (bin) {
        ::dup2(fds[1], 1);
        std::vector<std::string> all{bin,
                                     "--listen",
                                     "127.0.0.1:0",
                                     "--cert",
                                     (dir / "cert.pem").string(),
                                     "--key",
                                     (dir / "key.pem").string(),
                                     "--directory",
                                     (dir / "dir.db").string()};
        all.insert(all.end(), other.args.begin(), other.args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(bin, argv.data());
        std::_Exit(1);
      }
      asio::io_context io;
      auto cert = quic::make_self_signed_certificate("quillet-relay");
      auto relay = cert ? tools::relay::Relay::start(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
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
  RelayChild(const RelayChild&) = delete;
  RelayChild& operator=(const RelayChild&) = delete;
  ~RelayChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Where peers reach it.
  [[nodiscard]] quic::udp::endpoint address() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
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
  // The relay's resident memory in MiB, now ("VmRSS") or at its peak ("VmHWM").
  [[nodiscard]] double resident_mib(const char* which = "VmRSS") const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(which)) return std::strtod(line.c_str() + std::strlen(which) + 1, nullptr) / 1024;
    }
    return 0;
  }
  // What the relay has written so far (its files and its log), in MB.
  [[nodiscard]] double written_mb() const {
    std::ifstream io(fmt::format("/proc/{}/io", pid_));
    for (std::string line; std::getline(io, line);) {
      if (line.starts_with("wchar:")) return std::stod(line.substr(6)) / 1e6;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Runs `body(ex, to)` on an io_context of this thread's until it ends, `to`
// being where `relay` is reached; when the relay didn't start, skips the
// benchmark instead.
template <class Body>
void run_against(benchmark::State& state, const RelayChild& relay, Body body) {
  if (relay.port() == 0) {
    state.SkipWithError("the relay didn't start");
    return;
  }
  asio::io_context io;
  run_until_done(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    co_await body(ex, relay.address());
  });
}

// A relay peer from a chosen address of 127/8, its control stream open.
struct Peer {
  std::shared_ptr<quic::Endpoint> endpoint;
  quic::Connection connection;
  quic::SendStream send;
  quic::RecvStream recv;
};

inline std::shared_ptr<quic::Endpoint> endpoint_at(const asio::any_io_executor& ex, const std::string& from) {
  auto bound = quic::bind_udp_socket({asio::ip::make_address(from), 0}, false);
  if (!bound) return nullptr;
  return quic::Endpoint::create(ex, std::make_shared<quic::UdpSocket>(ex, std::move(*bound))).value();
}

// The next frame from the relay, read within `limit`; nothing otherwise.
inline asio::awaitable<std::optional<Bytes>> next_frame(Peer& p, base::Duration limit = 10s) {
  Bytes body;
  auto got = co_await base::with_timeout(base::system_clock(), limit,
                                         link::relay::read_frame(p.recv, body, proto::kServerFrameLimit));
  if (!got || !*got) co_return std::nullopt;
  co_return body;
}

// Connects from `ep`, sends the hello and `first`, and reads the relay's
// hello, each within `limit`; nothing when the relay refuses or doesn't
// answer.
inline asio::awaitable<std::optional<Peer>> join(std::shared_ptr<quic::Endpoint> ep, quic::udp::endpoint to,
                                                 proto::PeerRole role,
                                                 std::optional<proto::ServerRequest> first = std::nullopt,
                                                 base::Duration limit = 10s, quic::TransportConfig transport = {}) {
  if (!ep) co_return std::nullopt;
  Peer p{ep, {}, {}, {}};
  auto config = link::relay::relay_client_config(std::nullopt, std::make_shared<quic::SeenCertificate>(), "relay");
  config.transport = transport;
  auto connecting = ep->connect(to, config);
  auto conn = co_await base::with_timeout(base::system_clock(), limit, std::move(connecting));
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
asio::awaitable<std::optional<Msg>> next_of(Peer& p, base::Duration limit = 10s) {
  for (int i = 0; i < 8; ++i) {
    auto body = co_await next_frame(p, limit);
    if (!body) break;
    auto msg = proto::decode_server_msg(*body);
    auto* server = msg ? std::get_if<proto::ServerMsg>(&*msg) : nullptr;
    if (auto* m = server ? std::get_if<Msg>(&server->value) : nullptr) co_return *m;
  }
  co_return std::nullopt;
}

inline asio::awaitable<void> sleep(base::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A host registered from `host_from` and a controller from `ctl_from` in a
// session: the session's id, or none.
struct Pair {
  std::optional<Peer> host, controller;
  std::uint64_t session_id = 0;
  std::uint32_t code = 0;  // the host's code, as registered
};
inline asio::awaitable<std::optional<Pair>> pair_up(const asio::any_io_executor& ex, quic::udp::endpoint to,
                                                    const std::string& host_from, const std::string& ctl_from,
                                                    quic::TransportConfig ctl_transport = {}) {
  Pair pair;
  proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, true, false}};
  pair.host = co_await join(endpoint_at(ex, host_from), to, proto::PeerRole::Host, reg);
  auto registered = pair.host ? co_await next_of<proto::ServerMsg::Registered>(*pair.host) : std::nullopt;
  pair.controller =
      co_await join(endpoint_at(ex, ctl_from), to, proto::PeerRole::Controller, std::nullopt, 10s, ctl_transport);
  if (!registered || !pair.controller) co_return std::nullopt;
  pair.code = registered->code;
  proto::ServerRequest connect{proto::ServerRequest::Connect{1, registered->code, std::nullopt, Bytes{1}}};
  (void)co_await link::relay::write_frame(pair.controller->send, connect);
  auto granted = co_await next_of<proto::ServerMsg::ConnectResult>(*pair.controller);
  if (!granted || !granted->grant) co_return std::nullopt;
  (void)co_await next_of<proto::ServerMsg::Incoming>(*pair.host);
  pair.session_id = granted->grant->session_id;
  co_return pair;
}

inline constexpr std::size_t kFiles = 48, kFileBytes = 256 * 1024, kFilesAtOnce = 16;
inline constexpr double kReadBytesPerSecond = 100'000;

struct CopyOutcome {
  std::size_t whole = 0;
  std::size_t refused = 0;  // lanes the relay stopped before their reader had them whole
};

// The honest copy: files from `host` read at `ctl`, 16 at once, each at
// 100 KB/s.
inline asio::awaitable<CopyOutcome> copy(Peer& host, Peer& ctl, std::uint64_t sid) {
  CopyOutcome outcome;
  std::size_t sent = 0;
  auto ex = co_await asio::this_coro::executor;
  auto send_one = [&](std::size_t n) -> asio::awaitable<void> {
    auto out = co_await host.connection.open_uni();
    if (!out) co_return;
    const auto header = proto::encode_lane_header(sid, proto::LaneKind::bulk());
    Bytes file(header.begin(), header.end());
    file.resize(file.size() + kFileBytes, static_cast<std::uint8_t>(n));
    (void)co_await out->write_last(file);
    auto done = co_await base::with_timeout(base::system_clock(), 120s, out->done());
    if (!done && done.error().has<quic::StreamStopped>()) ++outcome.refused;
  };
  auto read_one = [&]() -> asio::awaitable<void> {
    auto in = co_await base::with_timeout(base::system_clock(), 30s, ctl.connection.accept_uni());
    if (!in) co_return;
    Bytes piece(10'000);
    std::size_t got = 0;
    bool ok = true, ended = false;
    std::optional<std::uint8_t> fill;
    const auto start = Clock::now();
    for (;;) {
      auto n = co_await base::with_timeout(base::system_clock(), 30s, in->read(piece));
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      for (std::size_t i = 0; i < *n; ++i) {
        if (got + i < proto::kLaneHeaderSize) continue;
        if (!fill) fill = piece[i];
        if (piece[i] != *fill) ok = false;
      }
      got += *n;
      // At 100 KB/s: wait until this many bytes' time has come.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(got) / kReadBytesPerSecond));
      if (due > Clock::now()) co_await sleep(due - Clock::now());
    }
    if (ok && ended && got == proto::kLaneHeaderSize + kFileBytes) ++outcome.whole;
  };
  std::size_t done = 0;
  while (done < kFiles) {
    const std::size_t batch = std::min(kFilesAtOnce, kFiles - done);
    base::TaskGroup wave(ex);
    std::vector<base::TaskHandle> reads;
    for (std::size_t i = 0; i < batch; ++i) {
      wave.spawn(send_one(sent++));
      reads.push_back(base::spawn(ex, read_one()));
    }
    for (auto& r : reads) co_await r.wait();
    co_await wave.close();
    done += batch;
  }
  co_return outcome;
}

}  // namespace quillet::bench::relay_child

// What the link benchmarks share: a coroutine run to its end on a runtime the
// benchmark drives, the process's CPU time, two QUIC endpoints connected on
// loopback, and the relay in process on a thread of its own with one host
// and controller session through it.
#pragma once

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "tools/relay/testing/session_fixture.hpp"

namespace quillet::bench {

namespace asio = boost::asio;

// How many frames a producer keeps ahead of its reader, as the host's flow
// control keeps frames in flight: within what the relay lets one session's
// lanes hold while they wait for their receiver (8 lanes, and 1 MiB of the
// sender's window, 256 KiB for each lane still being read). Unpaced, a
// producer runs ahead of a reader slowed by a busy machine until the relay
// cuts or refuses lanes.
inline constexpr std::size_t kFramesInFlight = 3;

// Runs `f` on `io`, which only this thread runs, until it ends; an
// exception from it is rethrown here.
template <class F>
void run_until_done(asio::io_context& io, F f) {
  bool done = false;
  std::exception_ptr error;
  io.restart();  // a context that ran out of work stays stopped otherwise
  asio::co_spawn(io, std::move(f), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
}

// Threads that run `io` for as long as this lives; meanwhile wait for work
// on it with `run_on_threads`, not with run_until_done.
class RuntimeThreads {
 public:
  RuntimeThreads(asio::io_context& io, int count) : io_(io) {
    io_.restart();
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  RuntimeThreads(const RuntimeThreads&) = delete;
  RuntimeThreads& operator=(const RuntimeThreads&) = delete;
  ~RuntimeThreads() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// Runs `f` on `io` while RuntimeThreads run it, waiting here for its end.
template <class F>
void run_on_threads(asio::io_context& io, F f) {
  asio::co_spawn(io, std::move(f), asio::use_future).get();
}

// User and system time of the whole process (every thread), in seconds.
inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A QUIC endpoint on a free port of 127.0.0.1.
inline std::shared_ptr<link::quic::Endpoint> loopback_endpoint(asio::io_context& io) {
  auto bound = link::quic::bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
  if (!bound) throw std::runtime_error(bound.error().chain_text());
  return *link::quic::Endpoint::create(io.get_executor(),
                                       std::make_shared<link::quic::UdpSocket>(io.get_executor(), *bound));
}

// Two endpoints on loopback and the connection between them: the server's
// certificate is a fresh self-signed one that the client takes unchecked.
struct LoopbackPair {
  std::shared_ptr<link::quic::Endpoint> client_endpoint, server_endpoint;
  link::quic::Connection client, server;
};

inline LoopbackPair connect_loopback(asio::io_context& io, const link::quic::TransportConfig& transport = {}) {
  using namespace asio::experimental::awaitable_operators;
  LoopbackPair p;
  p.client_endpoint = loopback_endpoint(io);
  p.server_endpoint = loopback_endpoint(io);
  auto cert = *link::quic::make_self_signed_certificate("quillet");
  (void)p.server_endpoint->set_server_config(link::quic::ServerConfig{transport, "bench/1", cert.identity(), {}});
  link::quic::ClientConfig cc;
  cc.transport = transport;
  cc.alpn = "bench/1";
  cc.verify_server = [](std::span<const Bytes>) -> base::Result<void> { return {}; };
  const auto to = *p.server_endpoint->local_endpoint();
  run_until_done(io, [&]() -> asio::awaitable<void> {
    auto accept = [&]() -> asio::awaitable<base::Result<link::quic::Connection>> {
      auto in = co_await p.server_endpoint->accept();
      if (!in) co_return std::unexpected(std::move(in).error());
      co_return co_await in->accept();
    };
    auto [c, s] = co_await (p.client_endpoint->connect(to, cc) && accept());
    if (!c || !s) throw std::runtime_error("the loopback connection failed");
    p.client = std::move(*c);
    p.server = std::move(*s);
  });
  return p;
}

// Both sides' keys of one made-up session.
inline link::crypto::SessionKeys session_keys(link::crypto::HandshakeSide side) {
  link::crypto::SessionSecrets s;
  s.side = side;
  s.safety_code = "000-000";
  for (std::size_t i = 0; i < 32; ++i) {
    s.k1.data()[i] = static_cast<std::uint8_t>(i);
    s.k2.data()[i] = static_cast<std::uint8_t>(100 + i);
  }
  return link::crypto::derive_lane_keys(std::move(s));
}

// The relay in process on a thread of its own, as it would run in a process
// of its own, and one session through it whose host and controller live on
// the benchmark's runtime `io`.
class RelayInProcess {
 public:
  explicit RelayInProcess(asio::io_context& io) : io_(io), thread_([this] { relay_io_.run(); }) {
    fixture_ = *tools::relay::testing::SessionFixture::start(relay_io_.get_executor());
    run_until_done(io_, [this]() -> asio::awaitable<void> {
      const Bytes init{1};  // named: gcc 12 mishandles a default argument in co_await
      auto made = co_await fixture_->pair(init, std::nullopt);
      if (!made) throw std::runtime_error(made.error().chain_text());
      pair_.emplace(std::move(*made));
    });
  }
  RelayInProcess(const RelayInProcess&) = delete;
  RelayInProcess& operator=(const RelayInProcess&) = delete;
  // Closes the session's connections, then the relay. What uses the pair's
  // connections must be gone by now.
  ~RelayInProcess() {
    run_until_done(io_, [this]() -> asio::awaitable<void> { co_await pair_->close(); });
    asio::co_spawn(relay_io_, fixture_->close(), asio::use_future).get();
    work_.reset();
    thread_.join();
  }

  [[nodiscard]] tools::relay::testing::SessionPair& pair() { return *pair_; }
  [[nodiscard]] std::uint64_t session_id() const { return pair_->grant.session_id; }

 private:
  asio::io_context& io_;
  asio::io_context relay_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(relay_io_);
  std::thread thread_;
  std::unique_ptr<tools::relay::testing::SessionFixture> fixture_;
  std::optional<tools::relay::testing::SessionPair> pair_;
};

}  // namespace quillet::bench

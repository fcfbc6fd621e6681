// Helpers of the endpoint tests: a runner, loopback peers and verifiers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quillet/base/clock.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/quic/memory_link.hpp"

namespace quillet::link::quic::test {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kAlpn = "quillet-test/1";

#define CO_ASSERT(cond)                  \
  if (!(cond)) {                         \
    ADD_FAILURE() << "failed: " #cond;   \
    co_return;                           \
  }
#define CO_ASSERT_OK(r)                                                   \
  if (!(r)) {                                                             \
    ADD_FAILURE() << #r << ": " << (r).error().chain_text();              \
    co_return;                                                            \
  }

// Fails the test with what a test coroutine threw, if it threw.
inline void fail_on_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    ADD_FAILURE() << "exception: " << ex.what();
  }
}

// Runs a test coroutine on `threads` threads, failing after `limit`. A run
// that times out is cancelled and given a few seconds to end, so that its
// frames go before what they point at; one that still won't end ends the
// process, as destroying the runtime under it would free what it still uses.
template <class F>
inline void run(F f, int threads = 1, std::chrono::seconds limit = 20s) {
  asio::io_context io;
  std::atomic<bool> done{false};
  asio::cancellation_signal cancel;
  asio::co_spawn(io, f(io.get_executor()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   done = true;
                   fail_on_exception(e);
                   io.stop();
                 }));
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  for (auto& t : extra) t.join();
  if (done) return;
  ADD_FAILURE() << "timed out after " << limit.count() << " s";
  const auto end_process = [] {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s.%s: the timed-out test did not end when cancelled; ending the process here\n",
                 test->test_suite_name(), test->name());
    std::fflush(stderr);
    std::_Exit(1);
  };
  // A watchdog too, as a coroutine that spins may never let the runtime return.
  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 10s, [&] { return returned; })) end_process();
  });
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::all); });
  io.restart();
  io.run_for(5s);
  {
    std::lock_guard lock(m);
    returned = true;
  }
  cv.notify_one();
  watchdog.join();
  if (!done) end_process();
}

// Runs a test coroutine with all time on `clock`: what is ready runs, then
// the clock moves to the next deadline, until the coroutine ends. Fails when
// nothing is left to wait for, or after `limit` of virtual time. `clock`
// outlives the runtime made here, as everything sleeping on it must.
template <class F>
inline void run_virtual(base::ManualClock& clock, F f, base::Duration limit = 600s) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, f(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    fail_on_exception(e);
  });
  const base::TimePoint end = clock.now() + limit;
  for (;;) {
    io.restart();
    io.poll();
    if (done) break;
    const auto next = clock.next_deadline();
    if (!next || *next > end) {
      ADD_FAILURE() << (next ? "virtual time ran out" : "stuck: nothing left to wait for");
      break;
    }
    clock.advance(*next - clock.now());
  }
  // Let the endpoints' shutdown run.
  io.restart();
  io.poll();
}

inline asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Looks at `pred` every 5 ms of real time until it holds, at most `tries`
// times; what it says at the end.
template <class P>
inline asio::awaitable<bool> until(P pred, int tries = 1000) {
  for (int i = 0; i < tries && !pred(); ++i) co_await sleep(5ms);
  co_return pred();
}

inline CertificateVerifier any_certificate() {
  return [](std::span<const Bytes>) -> Result<void> { return {}; };
}

inline CertificateVerifier pinned_to(const Fingerprint& fp) {
  return [fp](std::span<const Bytes> chain) -> Result<void> {
    if (sha256(chain.front()) != fp) return fail("not the expected peer");
    return {};
  };
}

// One endpoint on a loopback address with its own certificate.
struct Peer {
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<PunchSocket> punch;  // on the endpoint's socket
  SelfSignedCertificate cert;
  udp::endpoint address;

  // A peer at `address` of an in-memory network.
  static Peer on(MemoryNetwork& net, asio::any_io_executor ex, const udp::endpoint& address,
                 EndpointContext context, const SelfSignedCertificate& cert) {
    Peer p;
    auto socket = net.bind(address);
    EXPECT_TRUE(socket) << socket.error().chain_text();
    p.endpoint = *Endpoint::create(ex, *socket, context);
    p.cert = cert;
    p.address = address;
    return p;
  }

  // A peer on a loopback socket; `context` gives it a manual clock, say.
  static Peer make(asio::any_io_executor ex, std::string_view ip = "127.0.0.1", EndpointContext context = {}) {
    Peer p;
    auto bound = bind_udp_socket({asio::ip::make_address(ip), 0}, false);
    EXPECT_TRUE(bound) << bound.error().chain_text();
    auto socket = std::make_shared<UdpSocket>(ex, *bound);
    p.punch = std::make_shared<PunchSocket>(socket);
    p.endpoint = *Endpoint::create(ex, socket, context);
    p.cert = *make_self_signed_certificate("quillet");
    p.address = *p.endpoint->local_endpoint();
    return p;
  }

  void serve(TransportConfig t = {}, CertificateVerifier verify_client = {}) {
    ServerConfig s{t, std::string(kAlpn), cert.identity(), std::move(verify_client)};
    EXPECT_TRUE(endpoint->set_server_config(std::move(s)));
  }

  ClientConfig dial_config(const Fingerprint& server_fp, TransportConfig t = {}) const {
    ClientConfig c;
    c.transport = t;
    c.alpn = std::string(kAlpn);
    c.server_name = "quillet";
    c.verify_server = pinned_to(server_fp);
    c.identity = cert.identity();
    return c;
  }
};

// A node of an in-memory network at `ip`.
inline udp::endpoint memory_node(const char* ip) { return {asio::ip::make_address(ip), 4433}; }

// Writes a byte, then `rest`, on `out` from `from` toward `to` on a path of
// `open` each way, the byte lost: `rest` waits past a gap at `to` until the
// byte comes again. What `to` sends back is lost from then on, so that
// nothing hastens the byte's sending again before the sender's probe timer;
// the path is left so.
inline asio::awaitable<void> write_past_a_gap(MemoryNetwork& net, base::Clock& clock, const udp::endpoint& from,
                                              const udp::endpoint& to, LinkDirection open, SendStream& out,
                                              const Bytes& rest) {
  // The network may tell of datagrams after this has ended.
  auto lost = std::make_shared<std::size_t>(0);
  net.observe([lost](const LinkEvent& e) { *lost += e.fate == LinkEvent::Fate::lost; });
  LinkDirection cut = open;
  cut.loss = 1.0;
  net.connect(from, to, cut, open);
  const Bytes first{1};
  auto wrote = co_await out.write(first);
  CO_ASSERT_OK(wrote);
  while (*lost == 0) co_await clock.sleep_for(1ms);
  net.observe(nullptr);
  net.connect(from, to, open, cut);
  auto wrote_rest = co_await out.write(rest);
  CO_ASSERT_OK(wrote_rest);
}

// Opens `streams` streams on `conn` from `from` toward `to` (a path of
// `open` each way) and writes two bytes on each, the first lost: the second
// waits past a gap at `to`, which keeps a piece of its buffer for it, until
// the first comes again. What `to` sends back is lost from then on, as in
// write_past_a_gap; the path is left so. What it sent that arrived, in
// bytes of datagrams, from the first write on.
inline asio::awaitable<std::size_t> write_bytes_past_gaps(MemoryNetwork& net, base::Clock& clock,
                                                          const udp::endpoint& from, const udp::endpoint& to,
                                                          LinkDirection open, Connection& conn, int streams) {
  struct Seen {
    std::size_t lost = 0, delivered = 0;
  };
  auto seen = std::make_shared<Seen>();  // the network may tell of datagrams after this has ended
  net.observe([seen, from](const LinkEvent& e) {
    if (e.from != from) return;
    if (e.fate == LinkEvent::Fate::lost) ++seen->lost;
    if (e.fate == LinkEvent::Fate::delivered) seen->delivered += e.size;
  });
  LinkDirection cut = open;
  cut.loss = 1.0;
  net.connect(from, to, cut, open);
  const Bytes first{1}, second{2};
  std::vector<SendStream> outs;
  for (int i = 0; i < streams; ++i) {
    auto out = co_await conn.open_uni();
    if (!out) break;
    if (!co_await out->write(first)) break;
    outs.push_back(std::move(*out));
  }
  // Until every first byte has gone, lost.
  for (std::size_t before = ~std::size_t{0}; seen->lost == 0 || seen->lost != before;) {
    before = seen->lost;
    co_await clock.sleep_for(2ms);
  }
  net.connect(from, to, open, cut);
  for (auto& out : outs) (void)co_await out.write(second);
  co_await clock.sleep_for(open.delay + 5ms);
  net.observe(nullptr);
  co_return seen->delivered;
}

// Accepts one attempt and completes it.
inline asio::awaitable<Result<Connection>> accept_one(Endpoint& ep) {
  auto attempt = co_await ep.accept();
  auto in = QUILLET_CO_TRY(std::move(attempt));
  co_return co_await in.accept();
}

inline TransportConfig with_bidi() {
  TransportConfig t;
  t.max_remote_bidi_streams = 4;
  return t;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

}  // namespace quillet::link::quic::test

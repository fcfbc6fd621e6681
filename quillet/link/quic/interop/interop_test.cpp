// Our endpoint against quic-go, an independent QUIC stack, in both roles.
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/quic/interop/peer_process.hpp"

namespace quillet::link::quic {
namespace {

using namespace std::chrono_literals;

// Both tests hand this to the peer as an argument and set it in our config, so the two ends name
// the same protocol.
constexpr const char* kAlpn = "quillet-interop/1";

// The peer process with its standard output as lines.
class Peer : public test::PeerProcess {
 public:
  explicit Peer(std::vector<std::string> args) : PeerProcess(QUIC_PEER_PATH, std::move(args)) {}
};

std::optional<Fingerprint> from_hex(std::string_view hex) { return test::fingerprint_from_hex(hex); }

// Compares the SHA-256 of the chain's first certificate only. `fp` is copied into the lambda, so
// the verifier doesn't depend on the caller's variable.
CertificateVerifier pinned_to(Fingerprint fp) {
  return [fp](std::span<const Bytes> chain) -> Result<void> {
    if (sha256(chain.front()) != fp) return fail("not the expected peer");
    return {};
  };
}

// An io_context on a thread of its own, and an endpoint on 127.0.0.1.
struct Runtime {
  // Members are initialised in this order, and `thread` calls run() as soon as it is made. `io`
  // and `work` must therefore stay above it: without the guard, run() could return at once for
  // lack of work.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  std::shared_ptr<Endpoint> endpoint;
  SelfSignedCertificate cert = *make_self_signed_certificate("quillet");

  Runtime() {
    // Port 0 has the system pick a free port; the server test reads it back through
    // local_endpoint().
    auto bound = bind_udp_socket({asio::ip::make_address("127.0.0.1"), 0}, false);
    endpoint = *Endpoint::create(io.get_executor(), std::make_shared<UdpSocket>(io.get_executor(), *bound));
  }
  // The endpoint's reference is dropped while the thread still runs, and the pause gives handlers
  // queued by that 50 ms to run. The join must come before `io` is destroyed, and destroying a
  // joinable thread would end the process.
  ~Runtime() {
    endpoint.reset();
    work.reset();
    std::this_thread::sleep_for(50ms);
    io.stop();
    thread.join();
  }
};

TEST(QuicGoInterop, OurClientTheirServer) {
  Peer peer({"server", kAlpn});
  // The line is read as label, port, label, fingerprint, with `word` taking both labels. If the
  // port doesn't parse it ends up zero or out of range clamps, and the zero stops the test below.
  std::istringstream first(peer.line());
  std::string word, fp_hex;
  std::uint16_t port = 0;
  first >> word >> port >> word >> fp_hex;
  auto server_fp = from_hex(fp_hex);
  ASSERT_TRUE(server_fp && port) << "peer said: " << first.str();

  Runtime rt;
  ClientConfig cfg;
  cfg.alpn = kAlpn;
  cfg.server_name = "quillet";
  cfg.verify_server = pinned_to(*server_fp);
  cfg.identity = rt.cert.identity();
  const udp::endpoint to{asio::ip::make_address("127.0.0.1"), port};
  // Runs on the Runtime's thread while the test thread waits. Each failed step comes back as a
  // string naming it, since gtest's ASSERT macros use a plain `return`, which a coroutine can't
  // contain.
  auto done = asio::co_spawn(
      rt.io,
      [&]() -> asio::awaitable<std::string> {
        auto c = co_await rt.endpoint->connect(to, cfg);
        if (!c) co_return "connect: " + c.error().chain_text();
        if (c->alpn() != kAlpn) co_return "alpn";
        auto s = co_await c->open_uni();
        if (!s) co_return "open: " + s.error().chain_text();
        const std::string hello = "hello from quic-go";  // what the peer echoes
        const Bytes payload(hello.begin(), hello.end());
        if (auto w = co_await s->write(payload); !w) co_return "write: " + w.error().chain_text();
        s->finish();
        auto in = co_await c->accept_uni();
        if (!in) co_return "accept: " + in.error().chain_text();
        auto answer = co_await in->read_to_end(1000);
        if (!answer) co_return "read: " + answer.error().chain_text();
        // The answer must be exactly 23 bytes: 5 of "echo:" and the 18 sent.
        if (std::string(answer->begin(), answer->end()) != "echo:" + hello) co_return "wrong echo";
        const Bytes dgram{'d', 'g'};
        if (auto d = c->send_datagram(dgram); !d) co_return "datagram: " + d.error().chain_text();
        auto back = co_await c->read_datagram();
        if (!back || *back != dgram) co_return "datagram back";
        c->close(0, "closed");
        co_return "ok";
      },
      asio::use_future);
  // The bounded wait turns a stall into a failure, where get() alone would block for as long as
  // the coroutine did.
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(done.get(), "ok");
  EXPECT_EQ(peer.line(), "OK " + fingerprint_hex(rt.cert.fingerprint))
      << "the peer saw our client certificate";
}

TEST(QuicGoInterop, TheirClientOurServer) {
  Runtime rt;
  ServerConfig sc;
  sc.alpn = kAlpn;
  sc.identity = rt.cert.identity();
  // Accepts whatever certificate the client presents; the test checks which one it was at the end,
  // by fingerprint.
  sc.verify_client = [](std::span<const Bytes>) -> Result<void> { return {}; };
  ASSERT_TRUE(rt.endpoint->set_server_config(sc));
  const auto port = rt.endpoint->local_endpoint()->port();

  // Carries the fingerprint from the coroutine on the Runtime's thread to the test thread.
  std::promise<Fingerprint> client_fp;
  auto done = asio::co_spawn(
      rt.io,
      [&]() -> asio::awaitable<std::string> {
        auto in = co_await rt.endpoint->accept();
        if (!in) co_return "accept: " + in.error().chain_text();
        auto c = co_await in->accept();
        if (!c) co_return "handshake: " + c.error().chain_text();
        // front() below needs at least one certificate.
        if (c->peer_certificates().empty()) co_return "no client certificate";
        client_fp.set_value(sha256(c->peer_certificates().front()));
        auto s = co_await c->accept_uni();
        if (!s) co_return "accept stream: " + s.error().chain_text();
        auto data = co_await s->read_to_end(1000);
        if (!data) co_return "read: " + data.error().chain_text();
        auto out = co_await c->open_uni();
        if (!out) co_return "open: " + out.error().chain_text();
        const std::string text = "echo:" + std::string(data->begin(), data->end());
        const Bytes answer(text.begin(), text.end());
        if (auto w = co_await out->write(answer); !w) co_return "write: " + w.error().chain_text();
        out->finish();
        auto d = co_await c->read_datagram();
        if (!d) co_return "datagram: " + d.error().chain_text();
        if (auto r = c->send_datagram(*d); !r) co_return "datagram back: " + r.error().chain_text();
        // Holds `c` in scope until the connection ends, then requires that the peer ended it, with
        // the reason "closed".
        base::Error why = co_await c->closed();
        const auto* lost = why.find<ConnectionLost>();
        if (!lost || !lost->by_peer || lost->reason != "closed") co_return "close: " + why.chain_text();
        co_return "ok";
      },
      asio::use_future);

  // Started only after the server config is set, as the peer needs our port and fingerprint to
  // dial.
  Peer peer({"client", kAlpn, std::to_string(port), fingerprint_hex(rt.cert.fingerprint)});
  const std::string first = peer.line();
  ASSERT_EQ(first.rfind("FP ", 0), 0u) << first;
  EXPECT_EQ(peer.line(), "OK");
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(done.get(), "ok");
  // A coroutine that returned early may never have set the value, so this wait fails the test
  // where get() would block.
  auto fp = client_fp.get_future();
  ASSERT_EQ(fp.wait_for(1s), std::future_status::ready);
  // substr(3) drops the "FP " prefix checked above, leaving the hex the peer printed for itself.
  EXPECT_EQ(fingerprint_hex(fp.get()), first.substr(3));
}

}  // namespace
}  // namespace quillet::link::quic

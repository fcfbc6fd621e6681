// The host's acceptor against quic-go as an independent client with its own
// certificate and the direct protocol name: handed over to the session once
// its fingerprint is registered.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/link/direct/host.hpp"
#include "quillet/link/quic/interop/peer_process.hpp"

namespace quillet::link::direct {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(DirectInterop, QuicGoClientHandedOverOnceRegistered) {
  asio::io_context io;
  // Keeps run() from returning whenever the context has nothing left to do for a moment.
  auto work = asio::make_work_guard(io);
  // The test's own thread blocks on the peer's output and on futures, so the host has to run on
  // another one.
  std::thread runner([&] { io.run(); });
  auto ex = io.get_executor();

  auto punch = quic::bind_quic_socket(ex, false).value();
  auto endpoint = quic::Endpoint::create(ex, punch->inner()).value();
  auto host = DirectHost::create(ex, endpoint, punch, quic::Connection{}).value();
  // On the heap so that the handle can be destroyed at a chosen moment, on the runtime's thread,
  // during the teardown below.
  auto loop = std::make_unique<base::TaskHandle>(base::spawn(ex, DirectHost::accept_loop(host), "accept loop"));
  // Open before the peer starts, as an attempt that finds no slot is refused at once.
  SlotGuard slot = host->open_slot();
  auto [tx, rx] = base::channel<quic::Connection>(ex, 1);

  // The session: answers the peer's stream and datagram as it expects.
  auto session = asio::co_spawn(
      ex,
      [&rx]() -> asio::awaitable<std::string> {
        auto got = co_await rx.recv();
        // Every failure ends the session with a text naming the step, which the final comparison
        // with "ok" then prints.
        if (!got) co_return "nothing handed over";
        quic::Connection& c = *got;
        if (c.alpn() != kDirectAlpn) co_return "alpn " + c.alpn();
        auto in = co_await c.accept_uni();
        if (!in) co_return "accept: " + in.error().chain_text();
        auto data = co_await in->read_to_end(1000);
        if (!data) co_return "read: " + data.error().chain_text();
        auto out = co_await c.open_uni();
        if (!out) co_return "open: " + out.error().chain_text();
        // For a peer that sends "abc", the answer is "echo:abc".
        const std::string text = "echo:" + std::string(data->begin(), data->end());
        const Bytes answer(text.begin(), text.end());
        if (auto w = co_await out->write(answer); !w) co_return "write: " + w.error().chain_text();
        out->finish();
        auto d = co_await c.read_datagram();
        if (!d) co_return "datagram: " + d.error().chain_text();
        if (auto r = c.send_datagram(*d); !r) co_return "datagram back: " + r.error().chain_text();
        // Waits for the peer to close, so that the session doesn't let go of the connection while
        // its answers are still on the way.
        base::Error why = co_await c.closed();
        co_return "ok";
      },
      asio::use_future);

  const std::string port = std::to_string(endpoint->local_endpoint()->port());
  const std::string host_fp = quic::fingerprint_hex(host->fingerprint());
  {
    quic::test::PeerProcess peer(QUIC_PEER_PATH, {"client", std::string(kDirectAlpn), port, host_fp});
    const std::string first = peer.line();
    ASSERT_EQ(first.rfind("FP ", 0), 0u) << first;
    // Skips the three characters of "FP " and reads the rest as the fingerprint in hex.
    auto client_fp = quic::test::fingerprint_from_hex(first.substr(3));
    ASSERT_TRUE(client_fp);
    // The peer may have dialled already; the host holds an unregistered client until the deadline,
    // so either order works.
    host->expect(*client_fp, std::move(tx));
    EXPECT_EQ(peer.line(), "OK");
  }
  // Checked before get(), which would otherwise block for good if the session never ended.
  ASSERT_EQ(session.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(session.get(), "ok");

  // As the QUIC layer's own interop test ends: what is left of the endpoint
  // goes with the runtime.
  auto released = asio::post(ex, asio::use_future([&] {
    loop.reset();
    host.reset();
    endpoint.reset();
    punch.reset();
  }));
  // Stopping the context first could leave the posted release unrun.
  released.wait();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace quillet::link::direct

// One attempt against a loopback server speaking the relay's protocol name.
#include "quillet/link/relay/connect_attempt.hpp"

#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::relay {
namespace {

using namespace quic::test;
using quic::Fingerprint;

TEST(ConnectAttempt, ReturnsTheServersFingerprintOrFailsOnTheWrongPin) {
  run([](quic::asio::any_io_executor ex) -> quic::asio::awaitable<void> {
    Peer relay = Peer::make(ex);
    quic::ServerConfig sc{{}, std::string(kRelayAlpn), relay.cert.identity(), {}};
    CO_ASSERT(relay.endpoint->set_server_config(sc));
    // One attempt at a time; what the server makes of it does not matter here.
    auto serve = [&]() -> quic::asio::awaitable<void> { (void)co_await accept_one(*relay.endpoint); };
    const std::string name = "relay.test";
    Fingerprint wrong = relay.cert.fingerprint;
    wrong[5] ^= 1;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto bad = co_await (connect_attempt(ex, relay.address, name, wrong, flag) && serve());
    CO_ASSERT(!bad);
    EXPECT_EQ(bad.error().chain_text(),
              fmt::format("can't connect to {}: {}", quic::endpoint_text(relay.address), quic::kPinMismatch));
    EXPECT_TRUE(flag->load());

    auto flag2 = std::make_shared<std::atomic<bool>>(false);
    auto good = co_await (connect_attempt(ex, relay.address, name, relay.cert.fingerprint, flag2) &&
                          serve());
    CO_ASSERT_OK(good);
    EXPECT_EQ(good->fingerprint, relay.cert.fingerprint);
    EXPECT_EQ(good->connection.alpn(), kRelayAlpn);
    EXPECT_FALSE(flag2->load());
    // The punch handle shares the endpoint's port.
    EXPECT_EQ(good->punch->local_endpoint()->port(), good->endpoint->local_endpoint()->port());
  });
}

}  // namespace
}  // namespace quillet::link::relay

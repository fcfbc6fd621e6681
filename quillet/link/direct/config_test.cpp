// Certificates, settings and verifiers of the direct path.
#include "quillet/link/direct/config.hpp"

#include <gtest/gtest.h>

namespace quillet::link::direct {
namespace {

// Two calls must not yield the same certificate, so their hashes differ. The stored fingerprint
// has to be the hash of the DER bytes, because Pinned hashes the presented leaf and compares the
// result with that value.
TEST(DirectCertificate, FreshEachTimeAndKnownByItsHash) {
  auto a = make_direct_certificate();
  auto b = make_direct_certificate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_EQ(a->fingerprint, quic::sha256(a->certificate));
  EXPECT_TRUE(quic::check_identity(a->identity()));
}

// Only keep-alive, first round trip and stream count differ from a relay
// connection's settings.
TEST(DirectTransport, RelaySettingsWithThreeChanges) {
  const quic::TransportConfig relay;
  const quic::TransportConfig direct = direct_transport_config();
  EXPECT_EQ(direct.keep_alive, std::chrono::seconds(1));
  EXPECT_EQ(direct.initial_rtt, std::chrono::milliseconds(100));
  EXPECT_EQ(direct.max_remote_uni_streams, 256u);
  EXPECT_EQ(direct.max_remote_bidi_streams, 0u);
  // The remaining fields are compared with a default-constructed config rather than with numbers,
  // so a new default passes here as long as the direct path follows it.
  EXPECT_EQ(direct.idle_timeout, relay.idle_timeout);
  EXPECT_EQ(direct.stream_receive_window, relay.stream_receive_window);
  EXPECT_EQ(direct.receive_window, relay.receive_window);
  EXPECT_EQ(direct.send_window, relay.send_window);
  EXPECT_EQ(direct.datagram_send_buffer, relay.datagram_send_buffer);
  EXPECT_EQ(direct.datagram_receive_buffer, relay.datagram_receive_buffer);
}

TEST(DirectVerifiers, AnyClientTakesAnyChainPinnedOnlyTheOfferedLeaf) {
  const auto host = make_direct_certificate().value();
  const auto other = make_direct_certificate().value();
  const Bytes host_leaf = host.certificate, other_leaf = other.certificate;

  const AnyClient any;
  EXPECT_TRUE(any(std::vector<Bytes>{other_leaf}));
  EXPECT_EQ(any(std::vector<Bytes>{}).error().message(), "no client certificate");
  EXPECT_EQ(any.describe(), "AnyClient");

  const Pinned pinned(host.fingerprint);
  struct Case {
    const char* what;
    std::vector<Bytes> chain;
    bool accepted;
  };
  // Only the front of the chain counts: {host, other} passes because the host's hash is found
  // first, and {other, host} fails although the host's certificate is in it.
  const Case cases[] = {
      {"the offered leaf", {host_leaf}, true},
      {"the offered leaf before anything", {host_leaf, other_leaf}, true},
      {"another leaf", {other_leaf}, false},
      {"the offered one only as an intermediate", {other_leaf, host_leaf}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    auto r = pinned(c.chain);
    EXPECT_EQ(r.has_value(), c.accepted) << c.what;
    if (!r) {
      // A wrong leaf and an empty chain share one message, so the table needs no column for it.
      EXPECT_EQ(r.error().message(), kNotThisHost) << c.what;
    }
  }
  EXPECT_EQ(pinned.describe(),
            "Pinned { provider: GnuTLS, fingerprint: " + quic::fingerprint_hex(host.fingerprint) + " }");
}

TEST(DirectClientConfig, OwnCertificateAndThePinnedHost) {
  const auto own = make_direct_certificate().value();
  const auto host = make_direct_certificate().value();
  auto cfg = direct_client_config(own, host.fingerprint);
  // Stops the test on failure, since the lines below dereference cfg.
  ASSERT_TRUE(cfg) << cfg.error().chain_text();
  EXPECT_EQ(cfg->alpn, "quillet-direct/1");
  EXPECT_EQ(cfg->server_name, "quillet");
  ASSERT_TRUE(cfg->identity);
  EXPECT_EQ(cfg->identity->certificate, own.certificate);
  EXPECT_TRUE(cfg->verify_server(std::vector<Bytes>{host.certificate}));
  // The controller's own certificate is well formed too, so its refusal shows that the pin comes
  // from the `host` argument and not from `own`.
  EXPECT_FALSE(cfg->verify_server(std::vector<Bytes>{own.certificate}));
  EXPECT_EQ(cfg->transport.keep_alive, direct_transport_config().keep_alive);

  // A key that isn't the certificate's is refused here, not at the first
  // connection.
  DirectCertificate mixed = own;
  // Each half is valid by itself; only the pairing of own's certificate with the host's key is
  // wrong.
  mixed.key = host.key;
  auto bad = direct_client_config(mixed, host.fingerprint);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad direct path certificate");
  // message() gives just the context added by direct_client_config; the cause reported by
  // check_identity has to be looked for in the chain text.
  EXPECT_NE(bad.error().chain_text().find("bad certificate"), std::string::npos) << bad.error().chain_text();
}

}  // namespace
}  // namespace quillet::link::direct

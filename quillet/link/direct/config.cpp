/*
 * Builds the TLS and transport configurations for the two ends of a direct connection. Both
 * builders take the same transport settings and protocol name, so a change to either reaches host
 * and controller together. The server configuration admits a client for merely presenting a
 * certificate, while the client configuration compares the leaf's hash with the one it was given.
 * Only the client builder checks its own identity, so only it can fail.
 */
#include "quillet/link/direct/config.hpp"

#include <fmt/format.h>

#include "quillet/base/secret.hpp"

namespace quillet::link::direct {

using base::fail;

Result<DirectCertificate> make_direct_certificate() {
  auto made = QUILLET_TRY(quic::make_self_signed_certificate(kDirectServerName),
                          "can't generate a direct path certificate");
  return made;
}

quic::TransportConfig direct_transport_config() {
  quic::TransportConfig t;
  t.keep_alive = std::chrono::milliseconds(1'000);
  t.initial_rtt = std::chrono::milliseconds(100);
  t.max_remote_bidi_streams = 0;
  t.max_remote_uni_streams = 256;
  return t;
}

Result<void> AnyClient::operator()(std::span<const Bytes> chain) const {
  // The endpoint hands over only a non-empty chain; an empty one is still
  // no certificate at all.
  if (chain.empty()) return fail("no client certificate");
  return {};
}

std::string AnyClient::describe() const { return "AnyClient"; }

Result<void> Pinned::operator()(std::span<const Bytes> chain) const {
  // The emptiness test has to come first: front() on an empty chain is undefined. Both refusals
  // return the same message.
  if (chain.empty() || !base::constant_time_equal(quic::sha256(chain.front()), fingerprint_))
    return fail("{}", kNotThisHost);
  return {};
}

std::string Pinned::describe() const {
  return fmt::format("Pinned {{ provider: GnuTLS, fingerprint: {} }}", quic::fingerprint_hex(fingerprint_));
}

quic::ServerConfig direct_server_config(const DirectCertificate& own) {
  quic::ServerConfig s;
  s.transport = direct_transport_config();
  s.alpn = std::string(kDirectAlpn);
  s.identity = own.identity();
  s.verify_client = AnyClient{};
  return s;
}

Result<quic::ClientConfig> direct_client_config(const DirectCertificate& own, const Fingerprint& host) {
  quic::Identity identity = own.identity();
  // Has to run before the move below, which gives `identity` away.
  QUILLET_TRY(quic::check_identity(identity), "bad direct path certificate");
  quic::ClientConfig c;
  c.transport = direct_transport_config();
  c.alpn = std::string(kDirectAlpn);
  c.server_name = std::string(kDirectServerName);
  c.verify_server = Pinned(host);
  c.identity = std::move(identity);
  return c;
}

}  // namespace quillet::link::direct

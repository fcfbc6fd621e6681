// What both ends of a direct path share: the certificate each side makes for
// itself, the transport settings, the protocol name, and the two verifiers.
//
// Identity on a direct path rests on fingerprints alone: each side sends the
// SHA-256 of its certificate inside the end-to-end protected session, and
// the other accepts exactly that certificate. No authority, name or date
// plays a part; TLS still makes each side prove it holds the leaf's key.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "quillet/base/error.hpp"
#include "quillet/link/quic/config.hpp"

namespace quillet::link::direct {

using base::Result;
using quic::Fingerprint;

// The application protocol, offered by the client and the only one the
// server accepts.
inline constexpr std::string_view kDirectAlpn = "quillet-direct/1";
// The name the client connects with; nobody checks it.
inline constexpr std::string_view kDirectServerName = "quillet";

// A side's own certificate (DER), its key (PKCS #8 DER) and the SHA-256 of
// the certificate as presented in the handshake.
using DirectCertificate = quic::SelfSignedCertificate;

// A fresh P-256 key and a self-signed certificate whose only subject
// alternative name is the DNS name "quillet".
[[nodiscard]] Result<DirectCertificate> make_direct_certificate();

// The transport settings of every direct connection: those of the relay
// connection, except a keep-alive every second, a first round-trip guess of
// 100 ms and 256 unidirectional streams (lanes); the peer may open no
// bidirectional stream.
[[nodiscard]] quic::TransportConfig direct_transport_config();

// The host's client verifier: a client certificate is mandatory, and the
// chain passes unexamined. The host decides afterwards, by the leaf's
// fingerprint, which session (if any) the connection belongs to.
class AnyClient {
 public:
  [[nodiscard]] Result<void> operator()(std::span<const Bytes> chain) const;
  // "AnyClient"
  [[nodiscard]] std::string describe() const;
};

// The controller's server verifier: the leaf's SHA-256 must equal the
// fingerprint that the host offered.
class Pinned {
 public:
  explicit Pinned(const Fingerprint& fingerprint) : fingerprint_(fingerprint) {}
  [[nodiscard]] Result<void> operator()(std::span<const Bytes> chain) const;
  // "Pinned { provider: GnuTLS, fingerprint: <hex> }"
  [[nodiscard]] std::string describe() const;

 private:
  Fingerprint fingerprint_;
};

inline constexpr std::string_view kNotThisHost = "the direct peer isn't this session's host";

// The host's server configuration for direct connections.
[[nodiscard]] quic::ServerConfig direct_server_config(const DirectCertificate& own);

// A client configuration for one direct attempt by the controller: its own
// certificate as the client certificate, the host pinned by `host`. Fails
// with "bad direct path certificate" when TLS refuses the certificate or key.
[[nodiscard]] Result<quic::ClientConfig> direct_client_config(const DirectCertificate& own,
                                                              const Fingerprint& host);

}  // namespace quillet::link::direct

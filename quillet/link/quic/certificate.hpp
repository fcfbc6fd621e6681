// Certificates and the verifiers that decide on a peer's certificate.
//
// Peers on our links are known by the SHA-256 of their certificate, never by
// a certificate authority: a verifier sees the presented chain (leaf first)
// and accepts or refuses it. TLS itself still checks that the peer holds the
// leaf's private key (the handshake signature), whatever a verifier says.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quillet/base/error.hpp"
#include "quillet/base/secret.hpp"
#include "quillet/link/quic/types.hpp"

namespace quillet::link::quic {

using base::Result;

// A certificate and its private key, both DER (the key as PKCS #8).
struct Identity {
  Bytes certificate;
  base::SecretBytes key;
};

// A fresh self-signed certificate.
struct SelfSignedCertificate {
  Bytes certificate;      // X.509 v3, DER
  base::SecretBytes key;  // PKCS #8, DER
  Fingerprint fingerprint;

  [[nodiscard]] Identity identity() const { return {certificate, key}; }
};

// An ECDSA P-256 key made fresh, a certificate signed with it (SHA-256)
// whose only subject alternative name is the DNS name given. The error
// carries the generator's message.
[[nodiscard]] Result<SelfSignedCertificate> make_self_signed_certificate(std::string_view dns_name);

// Whether TLS takes the certificate and key as a matching pair, as a client
// or server configuration will: a bad one is refused when it is configured,
// not at the first connection.
[[nodiscard]] Result<void> check_identity(const Identity& identity);

// Decides on a peer's certificate chain (leaf first, never empty). Runs
// inside the handshake; an error refuses the peer with its message.
using CertificateVerifier = std::function<Result<void>(std::span<const Bytes> chain)>;

// What a pinning verifier saw during one connection attempt.
class SeenCertificate {
 public:
  void record(const Fingerprint& fp) {
    std::lock_guard lock(mutex_);
    fingerprint_ = fp;
  }
  [[nodiscard]] std::optional<Fingerprint> fingerprint() const {
    std::lock_guard lock(mutex_);
    return fingerprint_;
  }
  void set_mismatch() { mismatch_.store(true); }
  [[nodiscard]] bool mismatch() const { return mismatch_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<Fingerprint> fingerprint_;  // guarded by mutex_
  std::atomic<bool> mismatch_{false};       // only ever set
};

// The server verifier of relay connections: the leaf's fingerprint must
// equal the pin (no pin accepts any certificate and only records it);
// names, dates and intermediate certificates are ignored.
class PinnedVerifier {
 public:
  PinnedVerifier(std::shared_ptr<SeenCertificate> seen, std::optional<Fingerprint> pin)
      : seen_(std::move(seen)), pin_(pin) {}

  [[nodiscard]] Result<void> operator()(std::span<const Bytes> chain) const;
  // "PinnedVerifier { pin: Some(<hex>), .. }"
  [[nodiscard]] std::string describe() const;

 private:
  std::shared_ptr<SeenCertificate> seen_;
  std::optional<Fingerprint> pin_;
};

inline constexpr std::string_view kPinMismatch = "server certificate fingerprint mismatch";

// Where fingerprints of servers trusted on first use are kept. The server
// text is compared byte for byte.
class TrustStore {
 public:
  virtual ~TrustStore() = default;
  [[nodiscard]] virtual std::optional<Fingerprint> trusted(std::string_view server) = 0;
  virtual void remember(std::string_view server, const Fingerprint& fp) = 0;
};

// The in-memory store: one server and its fingerprint at most; remembering
// replaces it.
class PinStore final : public TrustStore {
 public:
  [[nodiscard]] std::optional<Fingerprint> trusted(std::string_view server) override {
    std::lock_guard lock(mutex_);
    if (held_ && held_->first == server) return held_->second;
    return std::nullopt;
  }
  void remember(std::string_view server, const Fingerprint& fp) override {
    std::pair<std::string, Fingerprint> copy{std::string(server), fp};
    std::lock_guard lock(mutex_);
    held_ = std::move(copy);
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::string, Fingerprint>> held_;  // guarded by mutex_
};

}  // namespace quillet::link::quic

/*
 * Lets the handshake use the host's pairing store. The static key and the paired list are read
 * from the handler on each call, while a pairing attempt is wrapped in an offer that either
 * commits it or lets it fall.
 */
#include "quillet/link/host/host_policy.hpp"

#include <algorithm>
#include <optional>

namespace quillet::link::host {
namespace {

// Holds one attempt, which can be committed once: afterwards code() is empty and commit() returns
// false.
class AttemptOffer final : public handshake::PairingOffer {
 public:
  explicit AttemptOffer(PairingAttempt attempt) : attempt_(std::move(attempt)) {}

  std::span<const std::uint8_t> code() const override {
    return attempt_ ? attempt_->code() : std::span<const std::uint8_t>{};
  }
  bool commit(std::span<const std::uint8_t, 32> controller_key, std::string_view name) override {
    if (!attempt_) return false;
    const bool paired = std::move(*attempt_).succeed(controller_key, name);
    // Cleared whether or not pairing succeeded, since the attempt was consumed by the call above.
    attempt_.reset();
    return paired;
  }

 private:
  std::optional<PairingAttempt> attempt_;  // dropped unsucceeded: one failed guess
};

}  // namespace

handshake::StaticKey HandlerPolicy::host_static_key() const {
  const auto identity = handler_->identity();
  handshake::StaticKey key;
  // The identity is 64 bytes: the secret key first, then the public key.
  std::copy_n(identity.begin(), 32, key.secret.span().begin());
  crypto::PublicKey public_key{};
  std::copy_n(identity.begin() + 32, 32, public_key.begin());
  key.public_key = public_key;
  return key;
}

std::unique_ptr<handshake::PairingOffer> HandlerPolicy::pairing_offer() {
  auto attempt = handler_->begin_pairing();
  if (!attempt) return nullptr;
  return std::make_unique<AttemptOffer>(std::move(*attempt));
}

bool HandlerPolicy::is_admitted(std::span<const std::uint8_t, 32> controller_key) const {
  return handler_->is_paired(controller_key);
}

}  // namespace quillet::link::host

// Test helpers: a host policy in memory, and the keys of both sides.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/link/crypto/noise.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/handshake/policy.hpp"

namespace quillet::link::handshake::testing {

inline crypto::PublicKey public_of(const crypto::Key32& secret) { return crypto::x25519_public_key(secret).value(); }

inline StaticKey static_key(std::uint8_t seed) {
  StaticKey k{crypto::testing::key_from_seed(seed), std::nullopt};
  // Computed from the secret just stored, so the two halves match.
  k.public_key = public_of(k.secret);
  return k;
}

// Counts what a pairing store would: offers made, commits, attempts dropped.
struct PolicyRecord {
  // Counts only offers handed out; a request while pairing is off leaves it unchanged. After one
  // wrong code, `offers` and `failed_attempts` are both 1 and `paired` is empty.
  int offers = 0;
  int failed_attempts = 0;
  std::vector<std::pair<crypto::PublicKey, std::string>> paired;
};

class FakePolicy final : public HostPolicy {
 public:
  StaticKey host = static_key(100);
  std::uint32_t control_code = 123456;
  std::optional<std::string> pairing_code = "482913";  // none: pairing is off
  // Copied into each offer when it is made, so changing it later affects only later offers.
  bool revoke_during_handshake = false;
  // Filled by the test alone. A commit adds to `record->paired` but not here, so a controller that
  // has just paired isn't admitted until the test adds its key.
  std::vector<crypto::PublicKey> admitted;
  // Shared with every offer, so an offer can still record its end after the policy is gone.
  std::shared_ptr<PolicyRecord> record = std::make_shared<PolicyRecord>();

  StaticKey host_static_key() const override { return host; }
  std::unique_ptr<PairingOffer> pairing_offer() override {
    if (!pairing_code) return nullptr;
    ++record->offers;
    return std::make_unique<Offer>(*pairing_code, revoke_during_handshake, record);
  }
  bool is_admitted(std::span<const std::uint8_t, 32> key) const override {
    return std::any_of(admitted.begin(), admitted.end(),
                       [&](const crypto::PublicKey& k) { return std::equal(k.begin(), k.end(), key.begin()); });
  }
  std::uint32_t host_control_code() const override { return control_code; }

 private:
  class Offer final : public PairingOffer {
   public:
    Offer(std::string code, bool revoked, std::shared_ptr<PolicyRecord> record)
        : code_(std::move(code)), revoked_(revoked), record_(std::move(record)) {}
    // A revoked or missing commit leaves `committed_` false, so both count as one failed attempt
    // when the handshake lets go of the offer.
    ~Offer() override {
      if (!committed_) ++record_->failed_attempts;
    }
    std::span<const std::uint8_t> code() const override {
      return {reinterpret_cast<const std::uint8_t*>(code_.data()), code_.size()};
    }
    bool commit(std::span<const std::uint8_t, 32> key, std::string_view name) override {
      if (revoked_) return false;
      // The key and the name arrive as views into the caller's data, so both are copied before
      // they are kept.
      crypto::PublicKey k{};
      std::copy(key.begin(), key.end(), k.begin());
      record_->paired.emplace_back(k, std::string(name));
      committed_ = true;
      return true;
    }

   private:
    std::string code_;
    bool revoked_;
    std::shared_ptr<PolicyRecord> record_;
    bool committed_ = false;
  };
};

}  // namespace quillet::link::handshake::testing

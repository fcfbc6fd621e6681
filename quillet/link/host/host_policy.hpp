// What the handshake asks of the host, answered by the host's pairing store:
// the identity key, a pairing attempt (its success is the commit, dropping it
// counts as a failed guess), the paired list, and the control code this
// connection registered under.
#pragma once

#include <cstdint>
#include <memory>

#include "quillet/link/handshake/policy.hpp"
#include "quillet/link/host/pairing.hpp"

namespace quillet::link::host {

class HandlerPolicy final : public handshake::HostPolicy {
 public:
  HandlerPolicy(std::shared_ptr<HostHandler> handler, std::uint32_t control_code)
      : handler_(std::move(handler)), control_code_(control_code) {}

  [[nodiscard]] handshake::StaticKey host_static_key() const override;
  [[nodiscard]] std::unique_ptr<handshake::PairingOffer> pairing_offer() override;
  [[nodiscard]] bool is_admitted(std::span<const std::uint8_t, 32> controller_key) const override;
  [[nodiscard]] std::uint32_t host_control_code() const override { return control_code_; }

 private:
  std::shared_ptr<HostHandler> handler_;
  std::uint32_t control_code_;
};

}  // namespace quillet::link::host

// One attempt to reach the relay server at one resolved address, and the
// QUIC settings every relay connection uses.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::relay {

inline constexpr std::string_view kRelayAlpn = "quillet/1";

// A relay connection attempt: ALPN "quillet/1", the server pinned (or, with
// no pin, recorded) through `seen`, no client certificate.
[[nodiscard]] inline quic::ClientConfig relay_client_config(std::optional<quic::Fingerprint> pin,
                                                            std::shared_ptr<quic::SeenCertificate> seen,
                                                            std::string server_name) {
  quic::ClientConfig c;
  c.alpn = std::string(kRelayAlpn);
  c.server_name = std::move(server_name);
  c.verify_server = quic::PinnedVerifier(std::move(seen), pin);
  return c;
}

// What a successful attempt hands back: the endpoint stays the program's one
// endpoint for this relay connection, and the punch handle shares its socket
// (the direct path sends from the same port through it).
struct AttemptOutcome {
  std::shared_ptr<quic::Endpoint> endpoint;
  quic::Connection connection;
  std::shared_ptr<quic::PunchSocket> punch;
  quic::Fingerprint fingerprint;  // of the certificate the server presented
};

// Binds a fresh socket and endpoint, connects with the relay client
// configuration and waits for the handshake (bounded by the caller and the
// idle timeout). `mismatch` is set when the server's certificate did not
// match the pin, whatever the outcome.
[[nodiscard]] quic::asio::awaitable<base::Result<AttemptOutcome>> connect_attempt(
    quic::asio::any_io_executor ex, quic::udp::endpoint address, std::string server_name,
    std::optional<quic::Fingerprint> pin, std::shared_ptr<std::atomic<bool>> mismatch);

}  // namespace quillet::link::relay

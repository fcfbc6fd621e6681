// One attempt to reach the relay server at one resolved address.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::quic {

// What a successful attempt hands back: the endpoint stays the program's one
// endpoint for this relay connection (the direct path uses it too).
struct AttemptOutcome {
  std::shared_ptr<Endpoint> endpoint;
  Connection connection;
  std::shared_ptr<PunchSocket> punch;
  Fingerprint fingerprint;  // of the certificate the server presented
};

// Binds a fresh socket and endpoint, connects with the relay client
// configuration and waits for the handshake (bounded by the caller and the
// idle timeout). `mismatch` is set when the server's certificate did not
// match the pin, whatever the outcome.
[[nodiscard]] asio::awaitable<Result<AttemptOutcome>> connect_attempt(
    asio::any_io_executor ex, udp::endpoint address, std::string server_name,
    std::optional<Fingerprint> pin, std::shared_ptr<std::atomic<bool>> mismatch);

}  // namespace quillet::link::quic

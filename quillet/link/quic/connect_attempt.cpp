/*
 * Runs one connection attempt from socket to finished handshake. It binds a UDP socket, puts an
 * endpoint on it and connects with a pinning configuration, whose verifier leaves the server's
 * fingerprint and any mismatch in an object shared with this attempt. On success the endpoint,
 * connection, socket and fingerprint move out together; on failure the local owners let go of what
 * was made.
 */
#include "quillet/link/quic/connect_attempt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillet::link::quic {

asio::awaitable<Result<AttemptOutcome>> connect_attempt(asio::any_io_executor ex,
                                                        udp::endpoint address,
                                                        std::string server_name,
                                                        std::optional<Fingerprint> pin,
                                                        std::shared_ptr<std::atomic<bool>> mismatch) {
  // Not a coroutine itself, so that its arguments are never coroutine
  // parameters (see the note in endpoint.hpp).
  auto attempt = [ex, address, server_name = std::move(server_name), pin,
                  mismatch]() -> asio::awaitable<Result<AttemptOutcome>> {
    auto seen = std::make_shared<SeenCertificate>();
    auto punch = bind_quic_socket(ex, address.address().is_v6());
    if (!punch) co_return fail(std::move(punch).error().context("can't create a UDP socket"));
    auto endpoint = Endpoint::create(ex, *punch);
    if (!endpoint) co_return fail(std::move(endpoint).error().context("can't create a QUIC endpoint"));
    const ClientConfig config = relay_client_config(pin, seen, server_name);
    auto connection = co_await (*endpoint)->connect(address, config);
    // Copied before the result is checked, because a mismatch makes the connection fail and would
    // be lost in the return below. The flag is only raised here, never cleared.
    if (seen->mismatch()) mismatch->store(true);
    if (!connection)
      co_return fail(std::move(connection).error().context(
          fmt::format("can't connect to {}", endpoint_text(address))));
    const auto fp = seen->fingerprint();
    if (!fp) co_return fail("{} didn't present a certificate", endpoint_text(address));
    co_return AttemptOutcome{std::move(*endpoint), std::move(*connection), std::move(*punch), *fp};
  };
  return asio::co_spawn(ex, std::move(attempt), asio::use_awaitable);
}

}  // namespace quillet::link::quic

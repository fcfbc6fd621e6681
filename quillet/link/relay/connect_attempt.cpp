/*
 * Makes one QUIC connection to one resolved address, on a socket and endpoint of its own. The work
 * sits in a lambda coroutine that co_spawn runs on the given executor. The verifier notes what it
 * saw in a shared record, which is read after the connect for the mismatch and the fingerprint.
 */
#include "quillet/link/relay/connect_attempt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillet::link::relay {

namespace asio = quic::asio;
using base::fail;
using base::Result;

asio::awaitable<Result<AttemptOutcome>> connect_attempt(asio::any_io_executor ex, quic::udp::endpoint address,
                                                        std::string server_name,
                                                        std::optional<quic::Fingerprint> pin,
                                                        std::shared_ptr<std::atomic<bool>> mismatch) {
  // Not a coroutine itself, so that its arguments are never coroutine
  // parameters (see the note in quic/endpoint.hpp).
  auto attempt = [ex, address, server_name = std::move(server_name), pin,
                  mismatch]() -> asio::awaitable<Result<AttemptOutcome>> {
    auto seen = std::make_shared<quic::SeenCertificate>();
    // The socket's address family has to match the target's.
    auto punch = QUILLET_CO_TRY(quic::bind_quic_socket(ex, address.address().is_v6()),
                                "can't create a UDP socket");
    auto endpoint = QUILLET_CO_TRY(quic::Endpoint::create(ex, punch->inner()),
                                   "can't create a QUIC endpoint");
    const quic::ClientConfig config = relay_client_config(pin, seen, server_name);
    auto connection = co_await endpoint->connect(address, config);
    // Copied before the result is examined, since a wrong pin makes the connect fail and the
    // return below would skip it. It only sets the flag, so attempts sharing it can't clear each
    // other's finding.
    if (seen->mismatch()) mismatch->store(true);
    if (!connection)
      co_return fail(std::move(connection).error().context(
          fmt::format("can't connect to {}", quic::endpoint_text(address))));
    const auto fp = seen->fingerprint();
    if (!fp) co_return fail("{} didn't present a certificate", quic::endpoint_text(address));
    co_return AttemptOutcome{std::move(endpoint), std::move(*connection), std::move(punch), *fp};
  };
  return asio::co_spawn(ex, std::move(attempt), asio::use_awaitable);
}

}  // namespace quillet::link::relay

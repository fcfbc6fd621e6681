// What a connection is set up with: transport settings and TLS.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "quillet/link/quic/certificate.hpp"

namespace quillet::link::quic {

// Transport settings of one connection. The defaults are those of a relay
// connection.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds keep_alive{2'000};  // zero: none
  std::chrono::milliseconds initial_rtt{333};
  std::uint64_t max_remote_bidi_streams = 0;
  std::uint64_t max_remote_uni_streams = 1'024;
  std::uint64_t stream_receive_window = 16'777'216;
  std::uint64_t receive_window = 67'108'864;
  // Larger ones let a window that the reader keeps emptying grow up to
  // them, while one that fills up stays at its first size.
  std::uint64_t stream_receive_window_max = 0;
  std::uint64_t receive_window_max = 0;
  // Bytes written on all streams and not yet acknowledged, at most.
  std::uint64_t send_window = 67'108'864;
  // Datagrams waiting to go out, in bytes; the oldest are dropped beyond it.
  std::size_t datagram_send_buffer = 16'384;
  // Datagrams received and not yet read, in bytes; zero turns datagrams off.
  std::size_t datagram_receive_buffer = 1'250'000;
  // What reading the peer's packets may make the stack hold, most of it the
  // bytes the peer sent past gaps it leaves open (in pieces of 8 KiB each,
  // however few bytes a piece carries), at most: `base` and `per_byte`
  // times what the peer sent, never more than `most`. A connection past it
  // is closed. Zero `most`: no bound, as far as the windows let it hold.
  struct ReadingBound {
    std::size_t base = 0;
    std::size_t per_byte = 0;
    std::size_t most = 0;
  };
  ReadingBound reading_held;
};

// A reading bound no honest peer comes near, for a server that takes
// connections from anyone. Past a gap a peer's bytes wait a round trip or
// two for what was lost to come again. An honest peer's are bytes it sent
// and we heard, each held once, with a piece half filled at most for each
// gap on a stream (8 KiB): four times what it sent leaves room for gaps on
// many streams at once. The base covers the connection's own state, its
// streams' included. And at most what a fast path has in flight, with room
// for its rate control's probing: 16 MiB, where a 1 Gbit/s path of 100 ms
// round trip has 12.5 MB under way.
inline constexpr TransportConfig::ReadingBound kHonestReadingBound{
    .base = 512 * 1024, .per_byte = 4, .most = 16 * 1024 * 1024};

// An outgoing connection.
struct ClientConfig {
  TransportConfig transport;
  std::string alpn;         // the one application protocol offered
  std::string server_name;  // sent in the handshake; nothing checks it
  CertificateVerifier verify_server;  // required
  std::optional<Identity> identity;   // the client certificate, if any
};

// What one undecided incoming attempt holds at most: a few copies of its
// client's first datagram and their header.
inline constexpr std::size_t kPendingIncomingBytes = 10 * 1024;

// Incoming connections.
struct ServerConfig {
  TransportConfig transport;
  std::string alpn;  // the one application protocol accepted
  Identity identity;
  // When set, a client certificate is mandatory and this decides on it.
  CertificateVerifier verify_client;
  // Asked on the endpoint's strand for each new connection whose address no
  // Retry token proves: true answers with a Retry, which keeps nothing, so
  // that only a client that receives at its address comes back, proven.
  // Unset: every connection goes ahead unproven.
  std::function<bool(const boost::asio::ip::udp::endpoint& remote)> retry_unproven;
  // Attempts held undecided at once, waiting for accept() or refuse(); more
  // are refused. Each holds at most kPendingIncomingBytes.
  std::size_t pending_incoming = 64;
};

}  // namespace quillet::link::quic

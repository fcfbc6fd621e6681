// The QUIC endpoint: one socket serving outgoing (client) and incoming
// (server) connections at once.
//
// ngtcp2 does the protocol and no I/O; the endpoint owns the socket, routes
// datagrams to connections by connection ID, runs each connection's timer,
// decides which stream writes next and batches what goes out. Every
// connection and stream state lives on the endpoint's strand; the handles
// below may be used from any thread, their waits hop onto the strand.
//
// (gcc 12 may destroy a temporary of a non-trivial type twice when it sits in
// a co_await expression: bind configurations and buffers to names first.)
//
// Handles are shared: the endpoint stays open while any `Endpoint`,
// `Connection` or stream handle exists; a connection closes (code 0) when its
// last connection or stream handle goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/random.hpp"
#include "quillet/link/quic/config.hpp"
#include "quillet/link/quic/datagram_socket.hpp"
#include "quillet/link/quic/types.hpp"
#include "quillet/link/quic/udp_socket.hpp"

namespace quillet::link::quic {

namespace detail {
struct EndpointCore;
struct ConnState;
struct ConnHandle;
struct StreamState;
struct PendingIncoming;
}  // namespace detail

class Connection;
class Incoming;

class SendStream {
 public:
  SendStream() = default;
  SendStream(const SendStream&) = delete;
  SendStream& operator=(const SendStream&) = delete;
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  // Dropping a stream that was neither finished nor reset finishes it.
  ~SendStream();

  // Queues the bytes; waits while the connection's send window is full.
  // Fails when the peer stopped the stream (`StreamStopped`), it was reset,
  // or the connection is gone.
  [[nodiscard]] asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data);
  // The same, and the end of the stream with them: the last bytes and the
  // end can leave in one packet, where a finish() after the write may find
  // them gone without it.
  [[nodiscard]] asio::awaitable<Result<void>> write_last(std::span<const std::uint8_t> data);
  // No more data: the end of the stream follows the queued bytes.
  void finish();
  // Abandons the stream: queued data is dropped, the peer sees RESET_STREAM.
  void reset(std::uint64_t code = 0);
  // Waits until fewer than `below` bytes of this stream wait to go out, so
  // that a writer copying from elsewhere can take only what the receiver
  // takes; on an urgent stream, until fewer than `below` are not yet
  // acknowledged, as no send window bounds them. Fails as `write` does,
  // but for a finished stream, whose bytes still go out.
  [[nodiscard]] asio::awaitable<Result<void>> wait_room(std::size_t below);
  // Waits until nothing more can be sent: fails with `StreamStopped` when
  // the peer stopped the stream, or as the stream was reset or the
  // connection went; succeeds once its end is acknowledged.
  [[nodiscard]] asio::awaitable<Result<void>> done();
  // Higher goes first; equal priorities take turns.
  void set_priority(int priority);
  // Goes before every other stream, and its writes never wait for the
  // connection's send window: for a control stream whose writer bounds
  // what it queues (with `wait_room`), so that it never waits behind bulk
  // data.
  void set_urgent();
  [[nodiscard]] std::int64_t id() const;
  // Bytes written and not yet acknowledged, which the stream holds; on any
  // thread.
  [[nodiscard]] std::size_t held() const;
  // Of those, the bytes not yet sent, whatever holds them back; on any
  // thread. The rest are on their way, or lost and due again.
  [[nodiscard]] std::size_t unsent() const;
  // Bytes written and not yet sent while the peer's flow control takes more
  // of them (none while it holds them back): what waits on our own sending,
  // its turn, the congestion window or a busy thread, and not on the peer;
  // on any thread.
  [[nodiscard]] std::size_t unsent_unblocked() const;
  [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Connection;
  friend struct detail::EndpointCore;
  SendStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamState> s)
      : conn_(std::move(conn)), state_(std::move(s)) {}
  void release();
  [[nodiscard]] asio::awaitable<Result<void>> write_part(std::span<const std::uint8_t> data, bool last);
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(const RecvStream&) = delete;
  RecvStream& operator=(const RecvStream&) = delete;
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  // Dropping a stream before its end asks the peer to stop (code 0).
  ~RecvStream();

  // Reads what has arrived, at least one byte; 0 at the end of the stream.
  // Fails with `StreamReset` when the peer reset it, or when the connection
  // is gone.
  [[nodiscard]] asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out);
  // The same, telling whether the stream's end has come with the bytes
  // read: nothing more follows them.
  struct Chunk {
    std::size_t size = 0;
    bool end = false;
  };
  [[nodiscard]] asio::awaitable<Result<Chunk>> read_chunk(std::span<std::uint8_t> out);
  // Exactly `out.size()` bytes; an early end is an error.
  [[nodiscard]] asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out);
  // Everything up to the end, failing beyond `limit` bytes.
  [[nodiscard]] asio::awaitable<Result<Bytes>> read_to_end(std::size_t limit);
  // Stops reading: the peer sees STOP_SENDING.
  void stop(std::uint64_t code = 0);
  // Waits, without reading, until the peer resets the stream, and gives its
  // code; fails once we stopped it or the connection is gone. One that ends
  // in order keeps it waiting.
  [[nodiscard]] asio::awaitable<Result<std::uint64_t>> reset_code();
  // Waits, without reading, until a read would not wait: bytes or the end
  // arrived, or the stream failed. A copier can so wait for either side of
  // its streams and take nothing from the side that loses.
  [[nodiscard]] asio::awaitable<Result<void>> wait_readable();
  [[nodiscard]] std::int64_t id() const;
  // Bytes arrived and not yet read, which the stream holds; on any thread.
  [[nodiscard]] std::size_t unread() const;
  [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Connection;
  friend struct detail::EndpointCore;
  RecvStream(std::shared_ptr<detail::ConnHandle> conn, std::shared_ptr<detail::StreamState> s)
      : conn_(std::move(conn)), state_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::ConnHandle> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  Connection() = default;

  [[nodiscard]] asio::awaitable<Result<SendStream>> open_uni();
  [[nodiscard]] asio::awaitable<Result<BiStream>> open_bi();
  [[nodiscard]] asio::awaitable<Result<RecvStream>> accept_uni();
  [[nodiscard]] asio::awaitable<Result<BiStream>> accept_bi();

  // Queues one unreliable datagram; the oldest queued ones are dropped when
  // the datagram send buffer is full.
  [[nodiscard]] Result<void> send_datagram(std::span<const std::uint8_t> data);
  // Whether a datagram of `size` bytes fits the send buffer now, without
  // dropping a queued one.
  [[nodiscard]] bool datagram_room(std::size_t size) const;
  // What the datagrams waiting to go out hold, on any thread.
  [[nodiscard]] std::size_t datagram_bytes_queued() const;
  // Waits at most `limit` until it does; fails on the timeout or when the
  // connection is gone.
  [[nodiscard]] asio::awaitable<Result<void>> wait_datagram_room(std::size_t size, base::Duration limit);
  [[nodiscard]] asio::awaitable<Result<Bytes>> read_datagram();
  // The largest datagram the peer takes on the current path; 0 without
  // datagram support.
  [[nodiscard]] std::size_t max_datagram_size() const;
  // Bytes of the unidirectional streams we opened that the peer has
  // acknowledged so far, on any thread: a peer that takes nothing of them
  // leaves it standing once their windows are full, whatever it takes on a
  // bidirectional stream (a control stream's answers).
  [[nodiscard]] std::uint64_t uni_stream_bytes_acked() const;
  // What the QUIC stack itself holds for the connection, on any thread; and
  // of it what reading the peer's packets made it hold: bytes the peer sent
  // past a gap, which no stream has yet, the packets it acknowledges, the
  // streams it opened. The rest is for our own sending, our packets in
  // flight among them.
  [[nodiscard]] std::size_t stack_bytes() const;
  [[nodiscard]] std::size_t stack_bytes_read() const;

  // Closes at once with an application code and reason (CONNECTION_CLOSE).
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection is gone and tells why.
  [[nodiscard]] asio::awaitable<base::Error> closed();
  // Why the connection is gone, or nothing while it lives; doesn't wait.
  [[nodiscard]] asio::awaitable<std::optional<base::Error>> close_error() const;

  [[nodiscard]] udp::endpoint remote_address() const;
  // The peer's certificates as presented (leaf first).
  [[nodiscard]] const std::vector<Bytes>& peer_certificates() const;
  [[nodiscard]] const std::string& alpn() const;
  [[nodiscard]] explicit operator bool() const { return handle_ != nullptr; }
  // Handles are equal when they name the same connection (or none).
  friend bool operator==(const Connection& a, const Connection& b);

 private:
  friend class Endpoint;
  friend class Incoming;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : handle_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> handle_;
};

// An incoming connection attempt, before any handshake work: accept it or
// refuse it. Dropping it undecided refuses it.
class Incoming {
 public:
  Incoming() = default;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  [[nodiscard]] udp::endpoint remote_address() const;
  // Whether a Retry token proved that the client receives at its address
  // (ServerConfig::retry_unproven).
  [[nodiscard]] bool address_proven() const;
  // Runs the handshake with the endpoint's server configuration.
  [[nodiscard]] asio::awaitable<Result<Connection>> accept();
  // Answers CONNECTION_REFUSED without a handshake.
  void refuse();

 private:
  friend class Endpoint;
  Incoming(std::shared_ptr<detail::EndpointCore> core, std::shared_ptr<detail::PendingIncoming> p)
      : core_(std::move(core)), pending_(std::move(p)) {}
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::PendingIncoming> pending_;
};

// Time and chance for an endpoint: the stack takes every timestamp and
// random byte from here. Tests pass a manual clock and a seeded source (a
// seeded source is for one thread only). Both outlive the endpoint.
struct EndpointContext {
  base::Clock& clock = base::system_clock();
  base::Random& random = base::secure_random();
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // An endpoint on `socket`; it runs on a strand of `ex`. Others may send
  // from the same socket (the direct path's punches): what is not QUIC is
  // dropped on arrival.
  [[nodiscard]] static Result<std::shared_ptr<Endpoint>> create(asio::any_io_executor ex,
                                                                std::shared_ptr<DatagramSocket> socket,
                                                                EndpointContext context = {});
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  // Closes what is left and stops reading the socket.
  ~Endpoint();

  // From now on incoming attempts are reported by `accept`; before, they are
  // refused. Fails when TLS rejects the certificate or key.
  [[nodiscard]] Result<void> set_server_config(ServerConfig config);
  [[nodiscard]] asio::awaitable<Result<Connection>> connect(udp::endpoint remote,
                                                            const ClientConfig& config);
  // The next incoming attempt; fails once the endpoint is closed.
  [[nodiscard]] asio::awaitable<Result<Incoming>> accept();

  [[nodiscard]] Result<udp::endpoint> local_endpoint() const;

  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace quillet::link::quic

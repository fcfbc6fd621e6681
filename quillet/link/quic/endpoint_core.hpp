// Internal state of an endpoint and its connections. Everything here is
// touched only on the endpoint's strand.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quillet/link/quic/alarm.hpp"
#include "quillet/link/quic/endpoint.hpp"
#include "quillet/link/quic/scheduler.hpp"
#include "quillet/link/quic/send_buffer.hpp"
#include "quillet/link/quic/stack_memory.hpp"

namespace quillet::link::quic::detail {

// Our connection IDs all have this length, so short headers can be routed.
inline constexpr std::size_t kCidLen = 16;
// Largest datagram read from the socket (we advertise it as our limit).
inline constexpr std::size_t kMaxUdpPayload = 2048;
// Copies of a client's Initial kept while its attempt is undecided.
inline constexpr std::size_t kMaxPendingPackets = 4;
static_assert(kMaxPendingPackets * kMaxUdpPayload + 1024 <= kPendingIncomingBytes);

// The stack keeps some 250 bytes for each piece of a stream in flight,
// however small, in pools it keeps until the connection ends: a relay
// carrying lanes that trickle a byte at a time toward one peer would hold
// tens of MB for it. Past this many small pieces in flight on a connection,
// a stream with only a small piece to send waits for acknowledgements to
// free room; the pieces of a stream that fill a packet never wait.
inline constexpr std::size_t kSmallPiece = 512;
inline constexpr std::size_t kSmallPiecesInFlight = 4096;

// What a queued datagram takes of its queue's buffer: its bytes, and at
// least this much, so that empty or tiny ones can't pile up without bound.
inline constexpr std::size_t kDatagramMinCost = 64;
inline std::size_t datagram_cost(std::size_t size) { return std::max(size, kDatagramMinCost); }

// A wake-up for every waiter on the strand at once (`events`, `readable`):
// `notify` wakes them all to look at the state again.
class Broadcast {
 public:
  explicit Broadcast(const Strand& s) : timer_(s, std::chrono::steady_clock::time_point::max()) {}
  void notify() { timer_.cancel(); }

  // Calls `step` now and after each wake-up until it has an outcome (nothing:
  // keep waiting). A cancelled caller gets an error instead.
  template <class T, class Step>
  asio::awaitable<Result<T>> until(Step step) {
    for (;;) {
      if (std::optional<Result<T>> outcome = step()) co_return std::move(*outcome);
      co_await wait();
      if (co_await cancelled()) co_return fail("cancelled");
    }
  }

 private:
  asio::awaitable<void> wait();
  static asio::awaitable<bool> cancelled();
  asio::steady_timer timer_;  // never expires; cancelling it is the wake-up
};

// One stream. Which flags may be set together:
//  - has_send / has_recv: the halves that exist (our unidirectional stream:
//    send only; the peer's: receive only; bidirectional: both).
//  - fin_sent implies fin_wanted and nothing unsent in `tx`.
//  - tx_reset, a STOP_SENDING from the peer (`stopped`) and the stack
//    forgetting the stream (`closed`) each set tx_abandoned: then `tx` no
//    longer counts in the connection's `held`, and nothing more is sent.
//  - The stream is in the scheduler only while it has a send half that is
//    neither abandoned nor `blocked`, with unsent bytes or an unsent FIN.
//  - rx_reset and rx_stopped leave `rx` empty; both may be set (the peer
//    reset after we stopped). rx_fin may come with unread bytes in `rx`.
//  - remote: the peer opened it. Only such a stream is `queued` (then it has
//    no handles yet) or `credited` (once not queued, with no handles, and for
//    a bidirectional one, closed).
//  - A closed stream is no longer in the connection's `streams`.
struct StreamState {
  StreamState(const Strand& s, std::int64_t stream_id) : id(stream_id), readable(s), writable(s) {}
  std::int64_t id;
  bool has_send = false;
  bool has_recv = false;
  int priority = 0;
  // send half
  SendBuffer tx;
  bool fin_wanted = false;  // finish() was called
  bool fin_sent = false;    // the stack took the FIN
  bool tx_reset = false;    // we reset it
  std::optional<std::uint64_t> stopped;  // the peer asked us to stop
  // Our unidirectional stream's writes were refused after the peer's
  // STOP_SENDING: its code comes with the stream's close, once the stack's
  // RESET_STREAM is acknowledged; writers wait for it until then.
  bool stop_pending = false;
  std::atomic<bool> blocked{false};  // stream flow control is exhausted; read on any thread
  std::atomic<bool> tx_abandoned{false};  // nothing more goes out; `tx` no longer counts as held
  // Where each small piece of it sent and not yet acknowledged ends.
  std::deque<std::uint64_t> small_in_flight;
  bool urgent = false;        // goes first and is not held back by the send window
  std::size_t room_below = 0; // a writer waits until fewer bytes than this are unsent
  // receive half
  std::deque<Bytes> rx;
  std::size_t rx_front_pos = 0;
  std::atomic<std::size_t> rx_unread{0};  // what `rx` holds past rx_front_pos, for any thread
  bool rx_fin = false;
  bool rx_final = false;  // the peer's end or reset arrived: its final size is known
  std::optional<std::uint64_t> rx_reset;  // the peer reset it
  bool rx_stopped = false;                // we stopped reading
  bool closed = false;                    // the stack forgot it
  // Streams the peer opened count against its limit until the stack forgot
  // them and we are done with them too: accepted, and every handle dropped.
  bool remote = false;
  bool queued = false;    // waiting in an accept queue
  int handles = 0;        // SendStream / RecvStream objects alive
  bool credited = false;  // the peer was given room for another
  Broadcast readable;
  Broadcast writable;  // the send half: bytes went out, or it can send no more
};

// What a writer waiting for room (`room_below`) counts of a stream: its
// unsent bytes, and for an urgent stream, which no send window bounds, every
// byte not yet acknowledged.
[[nodiscard]] inline std::size_t waiting_bytes(const StreamState& s) {
  return s.urgent ? s.tx.held() : s.tx.unsent();
}

struct ConnState;

// One undecided incoming attempt: the client's first packets and header.
struct PendingIncoming {
  udp::endpoint remote;  // socket form
  std::string dcid_key;
  ngtcp2_cid dcid{};  // as the client chose it (after a Retry, the one the Retry gave)
  ngtcp2_cid scid{};
  // Set when a Retry token proved the address: the client's first
  // destination, before the Retry, and the token itself.
  std::optional<ngtcp2_cid> original_dcid;
  Bytes token;
  std::uint32_t version = 0;
  std::vector<Bytes> packets;
  bool decided = false;
};

// handshake -> open -> closing | draining -> gone, or straight from
// handshake or open to closing, draining or gone.
enum class Phase { handshake, open, closing, draining, gone };

// One connection. Which states go together:
//  - `error` (and `ended`, its copy for other threads) is set exactly when the
//    phase is past open; from then on `scheduler` and `dgram_out` are empty
//    and every stream's send half is abandoned.
//  - `close_packet` is set only while closing.
//  - `conn` and `tls` are null once the phase is past open: the close
//    packet and the routes are all that closing and draining need.
//  - timer_armed: in handshake and open only, a wait for `armed_expiry` is
//    pending; while closing or draining the timer ends that period instead.
//  - write_scheduled: a write pass is posted and has not run yet.
//  - Once gone, `streams` and `cids` are empty and no route leads here.
struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(EndpointCore& core, const Strand& s);
  ~ConnState();
  // Lets go of the stack's connection and TLS session.
  void forget_stack();

  EndpointCore* core;
  StackMemory stack_memory;  // what `conn` allocates, for any thread
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;  // owned by a client connection
  std::shared_ptr<void> shared_cred;                // a server's, kept alive
  ngtcp2_crypto_conn_ref conn_ref{};
  bool server = false;
  udp::endpoint remote;  // socket form
  TransportConfig transport;
  std::string alpn_wanted;
  CertificateVerifier verifier;
  std::optional<std::string> verify_error;
  std::vector<std::string> cids;  // keys routed to us

  Phase phase = Phase::handshake;
  std::optional<base::Error> error;  // why it ended
  ngtcp2_connection_close_error last_error{};
  Bytes close_packet;  // CONNECTION_CLOSE, resent while closing
  std::uint32_t heard_while_closing = 0;  // the resends thin out as this grows
  std::uint64_t heard = 0;  // bytes of datagrams from the peer given to the stack
  Alarm timer;
  bool timer_armed = false;          // a wait for `armed_expiry` is pending
  std::uint64_t armed_expiry = 0;
  bool write_scheduled = false;
  int handles = 0;  // ConnHandle objects alive

  // results of the handshake, read-only once the handle is out
  std::vector<Bytes> peer_certs;
  std::string alpn;
  udp::endpoint remote_plain;
  std::atomic<std::size_t> max_datagram{0};
  std::atomic<bool> ended{false};

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  StreamScheduler scheduler;
  std::deque<std::shared_ptr<StreamState>> incoming_uni, incoming_bi;
  std::uint64_t held = 0;  // unacknowledged bytes of all send streams
  std::size_t small_in_flight = 0;  // small pieces of all send streams, as above
  // Bytes of our unidirectional streams the peer acknowledged, ever.
  std::atomic<std::uint64_t> uni_acked{0};
  // The peer's connection-level flow control let nothing more go at the
  // last write pass; read on any thread.
  std::atomic<bool> data_blocked{false};
  // The peer's unidirectional streams we are done with, for the stack to
  // forget on the next write pass.
  std::vector<std::int64_t> finished_uni;
  // The peer's unidirectional streams we stopped before their final size
  // was known, about oldest first, each with the time we stop waiting for it.
  std::deque<std::pair<ngtcp2_tstamp, std::shared_ptr<StreamState>>> stopped_uni;

  // Datagrams to send: handles add them to `dgram_pending` from any thread;
  // each write pass takes them into `dgram_out`.
  std::mutex dgram_mutex;
  std::deque<Bytes> dgram_pending;        // guarded by dgram_mutex
  std::size_t dgram_pending_bytes = 0;    // guarded by dgram_mutex; by datagram_cost
  bool dgram_wake_posted = false;         // guarded by dgram_mutex: a write pass is on its way
  std::deque<Bytes> dgram_out;
  std::size_t dgram_out_bytes = 0;  // by datagram_cost, as dgram_in_bytes
  std::atomic<std::size_t> dgram_queued{0};  // both queues, for room checks on any thread
  Broadcast dgram_room;                      // a write pass sent datagrams
  std::deque<Bytes> dgram_in;
  std::size_t dgram_in_bytes = 0;

  Broadcast events;  // handshake, accepts, datagrams, send window, closure
};

// A user-facing reference; the last one closes the connection.
struct ConnHandle {
  ConnHandle(std::shared_ptr<Endpoint> ep, std::shared_ptr<EndpointCore> core,
             std::shared_ptr<ConnState> st);
  ~ConnHandle();
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<EndpointCore> core;
  std::shared_ptr<ConnState> state;
};

struct ServerSetup {
  ServerConfig config;
  std::shared_ptr<void> cred;  // gnutls_certificate_credentials_t
};

// The TLS hook that hands the peer's chain to the connection's verifier.
int verify_certificate_hook(gnutls_session_t session);

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  EndpointCore(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> sock, EndpointContext context);

  Strand strand;
  std::shared_ptr<DatagramSocket> socket;
  base::Clock& clock;
  base::Random& random;
  udp::endpoint local;  // socket form, as ngtcp2 sees it
  std::weak_ptr<Endpoint> handle;
  bool stopped = false;
  // Keys the Retry tokens this endpoint gives and checks.
  std::array<std::uint8_t, 32> token_secret{};

  std::shared_ptr<ServerSetup> server;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> routes;
  std::unordered_set<std::shared_ptr<ConnState>> conns;
  std::unordered_map<std::string, std::shared_ptr<PendingIncoming>> pending;
  std::deque<std::shared_ptr<PendingIncoming>> accept_queue;
  Broadcast accept_ready;

  // Datagrams the socket would not take yet, in order.
  struct Queued {
    udp::endpoint to;
    Bytes data;
    std::size_t segment;
  };
  std::deque<Queued> tx_backlog;
  Bytes tx_buffer;  // packets being built by `write`
  bool waiting_writable = false;

  // The stack's time: nanoseconds on the endpoint's clock.
  [[nodiscard]] ngtcp2_tstamp now() const;
  [[nodiscard]] ngtcp2_cid random_cid(std::size_t len);

  asio::awaitable<void> receive_loop();
  void on_datagram(const udp::endpoint& from, std::span<std::uint8_t> data,
                   std::vector<std::shared_ptr<ConnState>>& touched);
  void new_incoming(const udp::endpoint& from, std::span<std::uint8_t> data,
                    const ngtcp2_pkt_hd& hd, std::optional<ngtcp2_cid> original_dcid);
  // A client's Initial that carries a Retry token: the destination it first
  // chose when the token is ours, for this address and still fresh.
  std::optional<ngtcp2_cid> proven_by_token(const udp::endpoint& from, const ngtcp2_pkt_hd& hd);
  void send_retry(const udp::endpoint& to, const ngtcp2_pkt_hd& hd);
  void refuse(const PendingIncoming& p);
  void close_stateless(const udp::endpoint& to, const ngtcp2_pkt_hd& hd, std::uint64_t error);
  void send_raw(const udp::endpoint& to, std::span<const std::uint8_t> data,
                std::size_t segment);
  void on_writable();

  // connection life
  Result<std::shared_ptr<ConnState>> make_client(const udp::endpoint& remote, ClientConfig cfg);
  Result<std::shared_ptr<ConnState>> make_server(const PendingIncoming& p);
  void route(ConnState& c, std::string key);
  void feed(ConnState& c, const udp::endpoint& from, std::span<std::uint8_t> data);
  // One write pass: packets until the stack has no more or the congestion
  // controller or pacer says wait, sent in batches.
  void write(ConnState& c);
  struct PacketOut {
    std::uint8_t* p = nullptr;
    std::size_t max = 0;
    ngtcp2_path_storage ps;
    ngtcp2_pkt_info pi{};
    ngtcp2_tstamp ts = 0;
  };
  ngtcp2_ssize write_packet(ConnState& c, PacketOut& out, std::vector<std::int64_t>& skip);
  ngtcp2_ssize write_datagram(ConnState& c, PacketOut& out);
  void take_datagrams(ConnState& c);
  std::optional<std::int64_t> next_stream(ConnState& c, const std::vector<std::int64_t>& skip);
  ngtcp2_ssize write_stream(ConnState& c, StreamState& s, PacketOut& out, std::vector<std::int64_t>& skip);
  void schedule_write(ConnState& c);
  void arm_timer(ConnState& c);
  std::function<void()> timer_callback(ConnState& c);
  void end_period(ConnState& c);
  void on_timer(ConnState& c);
  void fail_conn(ConnState& c, int liberr);
  // Closes the connection when reading its peer's packets made the stack
  // hold more than its bound.
  void check_reading_held(ConnState& c);
  void close_conn(ConnState& c, std::uint64_t app_code, std::string_view reason);
  void enter_closing(ConnState& c);
  void finish_conn(ConnState& c, base::Error why);
  void destroy(ConnState& c);
  void abandon_send(ConnState& c, StreamState& s);
  void release_stream_data(ConnState& c, StreamState& s);
  void return_stream_credit(ConnState& c, StreamState& s);
  // `s`, a peer's unidirectional stream, was just stopped before its end.
  void await_final_size(ConnState& c, std::shared_ptr<StreamState> s);
  void expire_stops(ConnState& c, ngtcp2_tstamp now);
  void handle_dropped(ConnState& c, StreamState& s);
  void shutdown();
};

}  // namespace quillet::link::quic::detail

// The handles: every operation hops onto the endpoint's strand, where the
// connection state lives.
#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/co_spawn.hpp>

#include "quillet/base/run_on.hpp"
#include "quillet/base/timeout.hpp"
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "quillet/link/quic/endpoint_core.hpp"

namespace quillet::link::quic {

using detail::ConnHandle;
using detail::ConnState;
using detail::EndpointCore;
using detail::Phase;
using detail::StreamState;

namespace {

// Falls back to a general text when the connection ended without a recorded error.
std::unexpected<base::Error> gone(const ConnState& c) {
  return fail(c.error ? *c.error : base::Error("the connection is gone"));
}

// Guards the calls that pass c.conn to ngtcp2 in the functions below; in other phases they return
// early or report gone().
bool live(const ConnState& c) { return c.phase == Phase::handshake || c.phase == Phase::open; }

// Runs `f` (a coroutine returning awaitable<T>) on the strand and waits for
// it; `f` lives in the wrapper's frame for as long as its coroutine runs.
template <class F>
auto on_strand(const std::shared_ptr<EndpointCore>& core, F f) {
  using T = typename std::invoke_result_t<F&>::value_type;
  return base::run_on(core->strand, [](F fn) -> asio::awaitable<T> { co_return co_await fn(); }(std::move(f)));
}

// Waits until a new connection finished its handshake.
asio::awaitable<Result<Connection>> await_handshake(const std::shared_ptr<ConnHandle>& h,
                                                    Connection (*make)(std::shared_ptr<ConnHandle>)) {
  // `h` refers to a variable in the caller's frame, so this must be awaited at once, as connect()
  // and accept() do.
  ConnState& c = *h->state;
  co_return co_await c.events.until<Connection>([&]() -> std::optional<Result<Connection>> {
    if (c.phase == Phase::handshake) return std::nullopt;
    // Neither shaking hands nor open means the attempt failed, and the recorded error says why.
    if (c.phase != Phase::open) return gone(c);
    return make(h);
  });
}

// A new local stream; nothing while the peer's limit allows no more.
std::optional<Result<std::shared_ptr<StreamState>>> open_stream(ConnHandle& h, bool bidi) {
  ConnState& c = *h.state;
  if (!live(c)) return gone(c);
  std::int64_t id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
  // Not an error: an empty result makes the callers' until() wait and try again when the
  // connection's events are notified.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::nullopt;
  if (rv != 0) return fail("can't open a stream: {}", ngtcp2_strerror(rv));
  auto s = std::make_shared<StreamState>(h.core->strand, id);
  s->has_send = true;
  s->has_recv = bidi;
  // Counts the handles about to be made: a two-way stream gets a SendStream and a RecvStream, a
  // one-way stream one of them. Each reports its end through handle_dropped, so this number must
  // match what the callers construct.
  s->handles = bidi ? 2 : 1;
  c.streams.emplace(id, s);
  return s;
}

// The next stream the peer opened; nothing while none waits.
std::optional<Result<std::shared_ptr<StreamState>>> take_incoming(ConnState& c, bool bidi) {
  auto& queue = bidi ? c.incoming_bi : c.incoming_uni;
  // The connection's state matters only once the queue is empty, so streams that arrived before it
  // ended can still be accepted.
  if (queue.empty()) {
    if (!live(c)) return gone(c);
    return std::nullopt;
  }
  auto s = std::move(queue.front());
  queue.pop_front();
  s->queued = false;
  s->handles = bidi ? 2 : 1;
  return s;
}

// Whether a writer waits for the code of the peer's stop (stop_pending).
bool stop_code_coming(const ConnState& c, const StreamState& s) {
  // While this holds, writers wait instead of failing, so that their error can carry the peer's
  // code. A known code, a reset, the stream's closing or the connection's end stops the waiting.
  return s.stop_pending && !s.stopped && !s.tx_reset && !s.closed && live(c);
}

// Why the send half takes no more bytes, if it doesn't.
std::optional<base::Error> send_closed(const ConnState& c, const StreamState& s) {
  // The order picks the error when several apply: the connection's end comes first, then the
  // peer's stop with its code, then our own reset, and last the ordinary finish.
  if (!live(c)) return gone(c).error();
  if (s.stopped) return base::Error::typed(StreamStopped{*s.stopped}, "the peer stopped the stream");
  if (s.tx_reset) return base::Error("the stream was reset");
  if (s.fin_wanted || s.closed) return base::Error("the stream is finished");
  return std::nullopt;
}

// Why the bytes already queued on a stream will not all leave: its end,
// or the stack having forgotten it once all went, is no such reason.
std::optional<base::Error> send_abandoned(const ConnState& c, const StreamState& s) {
  if (!live(c)) return gone(c).error();
  if (s.stopped) return base::Error::typed(StreamStopped{*s.stopped}, "the peer stopped the stream");
  if (s.tx_reset) return base::Error("the stream was reset");
  return std::nullopt;
}

// Hands read bytes' credit back to the peer.
void consumed(EndpointCore& core, ConnState& c, std::int64_t id, std::size_t n) {
  if (n == 0 || !live(c)) return;
  // Read bytes count against two limits, the stream's and the whole connection's, so both are
  // raised: reading 1,000 bytes lets the peer send 1,000 more on each. The write pass scheduled
  // after it lets the news go out.
  ngtcp2_conn_extend_max_stream_offset(c.conn, id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  core.schedule_write(c);
}

}  // namespace

// ---- Endpoint --------------------------------------------------------------------

Result<std::shared_ptr<Endpoint>> Endpoint::create(asio::any_io_executor ex,
                                                   std::shared_ptr<DatagramSocket> socket,
                                                   EndpointContext context) {
  // Asked first, so that a socket without a usable address fails before anything is started.
  auto local = QUILLET_TRY(socket->local_endpoint(), "can't create a QUIC endpoint");
  auto core = std::make_shared<EndpointCore>(ex, std::move(socket), context);
  core->local = local;
  auto ep = std::make_shared<Endpoint>(core);
  // The core refers to its Endpoint weakly (Incoming::accept has to lock it), so it doesn't keep
  // the Endpoint alive and the destructor can run and start the shutdown.
  core->handle = ep;
  asio::co_spawn(core->strand, core->receive_loop(), asio::detached);
  return ep;
}

Endpoint::~Endpoint() {
  // The destructor doesn't wait for the shutdown. The captured pointer keeps the core alive until
  // the strand has run it.
  asio::post(core_->strand, [core = core_] { core->shutdown(); });
}

Result<udp::endpoint> Endpoint::local_endpoint() const {
  auto ep = QUILLET_TRY(core_->socket->local_endpoint());
  return unmapped(ep);
}

Result<void> Endpoint::set_server_config(ServerConfig config) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0)
    return fail("can't allocate TLS credentials: {}", gnutls_strerror(rv));
  // Takes ownership right after the allocation, so the error return below frees the credentials.
  // The setup then shares them, and they last as long as its last holder.
  std::shared_ptr<void> owned(cred, [](void* p) {
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(p));
  });
  gnutls_datum_t cert{config.identity.certificate.data(),
                      static_cast<unsigned>(config.identity.certificate.size())};
  gnutls_datum_t key{config.identity.key.data(), static_cast<unsigned>(config.identity.key.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                    GNUTLS_PKCS_PLAIN);
      rv < 0)
    return fail("bad certificate: {}", gnutls_strerror(rv));
  gnutls_certificate_set_verify_function(cred, detail::verify_certificate_hook);
  auto setup = std::make_shared<detail::ServerSetup>(detail::ServerSetup{std::move(config), owned});
  // Only this step touches the strand's state: a bad certificate returned above leaves the former
  // setup in place, and a good one takes effect once the strand gets here, possibly after this
  // function returned.
  asio::post(core_->strand, [core = core_, setup] { core->server = setup; });
  return {};
}

asio::awaitable<Result<Connection>> Endpoint::connect(udp::endpoint remote,
                                                     const ClientConfig& config) {
  auto core = core_;
  auto self = shared_from_this();
  // The coroutine works on its own copy, so the caller's config needn't outlive the call. `self`
  // keeps the Endpoint alive meanwhile.
  auto cfg = std::make_shared<ClientConfig>(config);
  return on_strand(
      core, [core, self, remote, cfg]() -> asio::awaitable<Result<Connection>> {
        // By default asio throws from the next co_await once the coroutine was cancelled, which
        // would bypass the Result that callers expect. The other operations that wait on the
        // strand turn this off for the same reason.
        co_await asio::this_coro::throw_if_cancelled(false);
        auto st = QUILLET_CO_TRY(core->make_client(remote, std::move(*cfg)));
        auto h = std::make_shared<ConnHandle>(self, core, st);
        // Sends the client's first packets; without them the handshake awaited below would have
        // nothing to start it.
        core->write(*st);
        co_return co_await await_handshake(h, [](std::shared_ptr<ConnHandle> x) {
          return Connection(std::move(x));
        });
      });
}

asio::awaitable<Result<Incoming>> Endpoint::accept() {
  auto core = core_;
  return on_strand(core, [core]() -> asio::awaitable<Result<Incoming>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await core->accept_ready.until<Incoming>([&]() -> std::optional<Result<Incoming>> {
      // An attempt can be decided while it still sits in the queue, so such entries are thrown
      // away until an open one is found.
      while (!core->accept_queue.empty()) {
        auto p = core->accept_queue.front();
        core->accept_queue.pop_front();
        if (!p->decided) return Incoming(core, std::move(p));
      }
      // Looked at after the queue, so attempts already waiting are still handed out once the
      // endpoint has stopped.
      if (core->stopped) return fail("the endpoint is closed");
      return std::nullopt;
    });
  });
}

// ---- Incoming --------------------------------------------------------------------

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    // The attempt held so far would otherwise be overwritten without an answer to its client.
    if (core_ && pending_) refuse();
    core_ = std::move(other.core_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

Incoming::~Incoming() {
  // An attempt dropped undecided is refused. accept(), refuse() and a move all empty pending_, so
  // no second answer comes from here.
  if (core_ && pending_) refuse();
}

// Ask before accept() or refuse(), which give pending_ away.
udp::endpoint Incoming::remote_address() const { return unmapped(pending_->remote); }

// False as well once accept() or refuse() has taken the attempt.
bool Incoming::address_proven() const { return pending_ && pending_->original_dcid.has_value(); }

void Incoming::refuse() {
  if (!core_ || !pending_) return;
  asio::post(core_->strand, [core = core_, p = pending_] {
    // Checked on the strand, where the flag is also set, so that of several decisions only the
    // first counts.
    if (p->decided) return;
    p->decided = true;
    core->pending.erase(p->dcid_key);
    core->refuse(*p);
  });
  pending_.reset();
}

asio::awaitable<Result<Connection>> Incoming::accept() {
  auto core = core_;
  // Taken out at once, so that destroying this Incoming doesn't refuse the attempt being accepted.
  // A second accept() finds nothing here and fails as already decided.
  auto p = std::move(pending_);
  return on_strand(core, [core, p]() -> asio::awaitable<Result<Connection>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!p || p->decided) co_return fail("the attempt was already decided");
    // Marked and removed from the pending table before anything that can fail, so that no later
    // path decides on it again.
    p->decided = true;
    core->pending.erase(p->dcid_key);
    auto ep = core->handle.lock();
    if (!ep || core->stopped) co_return fail("the endpoint is closed");
    auto st = core->make_server(*p);
    if (!st) {
      // The client is told right away instead of being left to time out.
      core->refuse(*p);
      co_return fail(std::move(st).error());
    }
    auto h = std::make_shared<ConnHandle>(ep, core, *st);
    // Replays what the client sent while the attempt was undecided, in order of arrival. A packet
    // may end the connection, hence the check before writing.
    for (auto& packet : p->packets) core->feed(**st, p->remote, packet);
    p->packets.clear();
    if (live(**st)) core->write(**st);
    co_return co_await await_handshake(h, [](std::shared_ptr<ConnHandle> x) {
      return Connection(std::move(x));
    });
  });
}

// ---- Connection ------------------------------------------------------------------

bool operator==(const Connection& a, const Connection& b) {
  // With a handle missing on either side, they are equal only if both are missing. Otherwise two
  // Connections are equal when they share one connection state, even through different handles.
  if (!a.handle_ || !b.handle_) return a.handle_ == b.handle_;
  return a.handle_->state == b.handle_->state;
}

asio::awaitable<Result<SendStream>> Connection::open_uni() {
  auto h = handle_;
  return on_strand(h->core, [h]() -> asio::awaitable<Result<SendStream>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Two layers of result: an empty optional means wait for the next event and try again, while a
    // Result inside it ends the wait with a stream or an error. open_bi and the accept functions
    // work the same way.
    co_return co_await h->state->events.until<SendStream>([&]() -> std::optional<Result<SendStream>> {
      auto s = open_stream(*h, false);
      if (!s) return std::nullopt;
      if (!*s) return fail(std::move(*s).error());
      return SendStream(h, **s);
    });
  });
}

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto h = handle_;
  return on_strand(h->core, [h]() -> asio::awaitable<Result<BiStream>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await h->state->events.until<BiStream>([&]() -> std::optional<Result<BiStream>> {
      auto s = open_stream(*h, true);
      if (!s) return std::nullopt;
      if (!*s) return fail(std::move(*s).error());
      // Both halves share one StreamState, which open_stream created with two handles counted.
      return BiStream{SendStream(h, **s), RecvStream(h, **s)};
    });
  });
}

asio::awaitable<Result<RecvStream>> Connection::accept_uni() {
  auto h = handle_;
  return on_strand(h->core, [h]() -> asio::awaitable<Result<RecvStream>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await h->state->events.until<RecvStream>([&]() -> std::optional<Result<RecvStream>> {
      auto s = take_incoming(*h->state, false);
      if (!s) return std::nullopt;
      if (!*s) return fail(std::move(*s).error());
      return RecvStream(h, **s);
    });
  });
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto h = handle_;
  return on_strand(h->core, [h]() -> asio::awaitable<Result<BiStream>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await h->state->events.until<BiStream>([&]() -> std::optional<Result<BiStream>> {
      // take_incoming sets the handle count to two for a two-way stream, matching the pair built
      // below.
      auto s = take_incoming(*h->state, true);
      if (!s) return std::nullopt;
      if (!*s) return fail(std::move(*s).error());
      return BiStream{SendStream(h, **s), RecvStream(h, **s)};
    });
  });
}

// Runs on the caller's thread rather than the strand. Success means queued, not sent: datagrams
// added later may still push this one out.
Result<void> Connection::send_datagram(std::span<const std::uint8_t> data) {
  ConnState& c = *handle_->state;
  if (c.ended) return fail("the connection is gone");
  const std::size_t max = c.max_datagram;
  if (max == 0) return fail("the peer takes no datagrams");
  if (data.size() > max) return fail("datagram too large ({} bytes, at most {})", data.size(), max);
  // Added under a lock and sent in batches: one wake-up of the strand for
  // all that arrive before the next write pass.
  const std::size_t cost = detail::datagram_cost(data.size());
  bool wake = false;
  {
    std::lock_guard lock(c.dgram_mutex);
    c.dgram_pending.emplace_back(data.begin(), data.end());
    c.dgram_pending_bytes += cost;
    c.dgram_queued += cost;
    // Drops the oldest until the rest fits, but never the one just added, even if it alone is over
    // the buffer. With a buffer of 16,384 and three datagrams costing 6,000 each, the sum of
    // 18,000 is too much, so the first goes and 12,000 stay.
    while (c.dgram_pending_bytes > c.transport.datagram_send_buffer && c.dgram_pending.size() > 1) {
      const std::size_t dropped = detail::datagram_cost(c.dgram_pending.front().size());
      c.dgram_pending_bytes -= dropped;
      c.dgram_queued -= dropped;
      c.dgram_pending.pop_front();
    }
    // True only for the sender that finds no wake-up posted; later ones rely on that one.
    wake = !std::exchange(c.dgram_wake_posted, true);
  }
  if (wake)
    asio::post(handle_->core->strand, [h = handle_] {
      if (live(*h->state)) h->core->write(*h->state);
    });
  return {};
}

bool Connection::datagram_room(std::size_t size) const {
  const ConnState& c = *handle_->state;
  // Only a snapshot: another sender may take the room before the caller uses it.
  return c.dgram_queued.load() + detail::datagram_cost(size) <= c.transport.datagram_send_buffer;
}

std::size_t Connection::datagram_bytes_queued() const { return handle_->state->dgram_queued.load(); }

asio::awaitable<Result<void>> Connection::wait_datagram_room(std::size_t size, base::Duration limit) {
  auto h = handle_;
  return on_strand(h->core, [h, size, limit]() -> asio::awaitable<Result<void>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    ConnState& c = *h->state;
    const std::size_t cost = detail::datagram_cost(size);
    auto room = c.dgram_room.until<void>([&]() -> std::optional<Result<void>> {
      if (!live(c)) return gone(c);
      // A size whose cost alone is over the buffer never fits, so only the limit or the
      // connection's end finishes such a wait.
      if (c.dgram_queued.load() + cost > c.transport.datagram_send_buffer) return std::nullopt;
      return Result<void>{};
    });
    co_return co_await base::with_timeout(h->core->clock, limit, std::move(room));
  });
}

asio::awaitable<Result<Bytes>> Connection::read_datagram() {
  auto h = handle_;
  return on_strand(h->core, [h]() -> asio::awaitable<Result<Bytes>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    ConnState& c = *h->state;
    co_return co_await c.events.until<Bytes>([&]() -> std::optional<Result<Bytes>> {
      // Datagrams that already arrived are handed out before the connection's end is reported.
      if (!c.dgram_in.empty()) {
        Bytes d = std::move(c.dgram_in.front());
        c.dgram_in.pop_front();
        // The queue's entry is gone by now, so its cost is worked out from the moved bytes. It
        // must equal what was added on arrival for the total to return to zero.
        c.dgram_in_bytes -= detail::datagram_cost(d.size());
        return d;
      }
      if (!live(c)) return gone(c);
      return std::nullopt;
    });
  });
}

std::size_t Connection::max_datagram_size() const { return handle_->state->max_datagram; }
std::uint64_t Connection::uni_stream_bytes_acked() const { return handle_->state->uni_acked; }
std::size_t Connection::stack_bytes() const { return handle_->state->stack_memory.bytes(); }
std::size_t Connection::stack_bytes_read() const { return handle_->state->stack_memory.reading_bytes(); }

void Connection::close(std::uint64_t code, std::string_view reason) {
  // The reason is copied, since the caller's text may be gone by the time the strand runs this.
  asio::post(handle_->core->strand, [h = handle_, code, r = std::string(reason)] {
    h->core->close_conn(*h->state, code, r);
  });
}

asio::awaitable<base::Error> Connection::closed() {
  auto h = handle_;
  auto wait = [h]() -> asio::awaitable<Result<void>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    ConnState& c = *h->state;
    // The connection's error travels as the failure of a Result<void>, so a failed `r` is the
    // usual outcome below, and the general text only stands in for a wait that ended without one.
    co_return co_await c.events.until<void>([&]() -> std::optional<Result<void>> {
      if (!c.error) return std::nullopt;
      return fail(*c.error);
    });
  };
  // No temporaries of non-trivial types inside a co_await expression:
  // gcc 12 may destroy them twice.
  auto op = on_strand(h->core, std::move(wait));
  auto r = co_await std::move(op);
  co_return r ? base::Error("the connection is gone") : r.error();
}

asio::awaitable<std::optional<base::Error>> Connection::close_error() const {
  auto h = handle_;
  // Doesn't wait: the result is empty as long as no error is recorded. The hop is needed because
  // the error belongs to the strand.
  auto look = [h]() -> asio::awaitable<std::optional<base::Error>> { co_return h->state->error; };
  auto op = on_strand(h->core, std::move(look));
  co_return co_await std::move(op);
}

udp::endpoint Connection::remote_address() const { return handle_->state->remote_plain; }
const std::vector<Bytes>& Connection::peer_certificates() const { return handle_->state->peer_certs; }
const std::string& Connection::alpn() const { return handle_->state->alpn; }

// ---- SendStream ------------------------------------------------------------------

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // Gives up the old stream first; overwriting its pointers would leave that handle counted and
    // the stream without an end.
    release();
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

// Dropping the handle finishes the stream as finish() does, so bytes already queued still go out.
// Emptying the pointers makes a second call do nothing.
void SendStream::release() {
  if (!state_) return;
  asio::post(conn_->core->strand, [h = conn_, s = state_] {
    // Comes before the early return, because the handle count must fall even when the stream or
    // connection is already over.
    h->core->handle_dropped(*h->state, *s);
    if (s->fin_wanted || s->tx_reset || s->closed || !live(*h->state)) return;
    s->fin_wanted = true;
    // A blocked stream isn't offered to the scheduler, since it couldn't send now.
    if (!s->blocked) h->state->scheduler.mark_ready(s->id, s->priority);
    h->core->schedule_write(*h->state);
  });
  state_.reset();
  conn_.reset();
}

std::int64_t SendStream::id() const { return state_->id; }
std::size_t SendStream::held() const { return state_->tx.held(); }
std::size_t SendStream::unsent() const { return state_->tx.unsent(); }
std::size_t SendStream::unsent_unblocked() const {
  if (state_->blocked || state_->tx_abandoned || conn_->state->data_blocked) return 0;
  return state_->tx.unsent();
}

asio::awaitable<Result<void>> SendStream::write(std::span<const std::uint8_t> data) { return write_part(data, false); }

asio::awaitable<Result<void>> SendStream::write_last(std::span<const std::uint8_t> data) {
  return write_part(data, true);
}

// Moves the data in pieces into the stream's queue as the send window allows; success means
// queued, not acknowledged. `data` is only a view, so the caller's bytes must stay in place until
// the operation completes.
asio::awaitable<Result<void>> SendStream::write_part(std::span<const std::uint8_t> data, bool last) {
  auto h = conn_;
  auto s = state_;
  return on_strand(h->core, [h, s, data, last]() -> asio::awaitable<Result<void>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    ConnState& c = *h->state;
    // Room in the send window, once there is some.
    auto room = [&]() -> std::optional<Result<std::uint64_t>> {
      if (stop_code_coming(c, *s)) return std::nullopt;
      if (auto closed = send_closed(c, *s)) return fail(std::move(*closed));
      // An urgent stream isn't held back by the window. Its bytes still count in c.held, which can
      // therefore exceed the window.
      if (s->urgent) return std::numeric_limits<std::uint64_t>::max();
      // Also keeps the subtraction below from wrapping around when urgent bytes have pushed c.held
      // past the window.
      if (c.held >= c.transport.send_window) return std::nullopt;
      return c.transport.send_window - c.held;
    };
    std::size_t off = 0;
    while (off < data.size()) {
      // Most writes find room at once: no wait set up for them.
      std::optional<Result<std::uint64_t>> now = room();
      if (!now) now = co_await c.events.until<std::uint64_t>(room);
      const std::uint64_t free = QUILLET_CO_TRY(std::move(*now));
      // At least one byte, since room() never answers with zero. With a window of 1,000, of which
      // 400 are held, a write of 900 takes 600 now and waits with the other 300 until c.held
      // falls.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(free, data.size() - off));
      s->tx.append(Bytes(data.begin() + static_cast<std::ptrdiff_t>(off),
                         data.begin() + static_cast<std::ptrdiff_t>(off + take)));
      c.held += take;
      off += take;
      // Marked again for each piece, because a write pass may have emptied the stream while this
      // waited.
      if (!s->blocked) c.scheduler.mark_ready(s->id, s->priority);
      h->core->schedule_write(c);
    }
    // Set before the write pass that takes the last bytes runs.
    if (last && !s->fin_wanted) {
      s->fin_wanted = true;
      if (!s->blocked) c.scheduler.mark_ready(s->id, s->priority);
      h->core->schedule_write(c);
    }
    co_return Result<void>{};
  });
}

// Waits until fewer than `below` bytes are waiting on the stream. With `below` at 0 no count is
// small enough, so only the stream's closing or a failure ends the wait.
asio::awaitable<Result<void>> SendStream::wait_room(std::size_t below) {
  auto h = conn_;
  auto s = state_;
  return on_strand(h->core, [h, s, below]() -> asio::awaitable<Result<void>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    // A finished stream's bytes still go out: it is waited for as any.
    auto room = [&]() -> std::optional<Result<void>> {
      if (stop_code_coming(*h->state, *s)) return std::nullopt;
      // Uses send_abandoned rather than send_closed, because a finished stream still drains and
      // must not count as a failure here.
      if (auto abandoned = send_abandoned(*h->state, *s)) return fail(std::move(*abandoned));
      if (s->closed || waiting_bytes(*s) < below) return Result<void>{};
      s->room_below = below;  // the write pass wakes us once it sent enough
      return std::nullopt;
    };
    if (auto now = room()) co_return std::move(*now);
    co_return co_await s->writable.until<void>(room);
  });
}

asio::awaitable<Result<void>> SendStream::done() {
  auto h = conn_;
  auto s = state_;
  return on_strand(h->core, [h, s]() -> asio::awaitable<Result<void>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await s->writable.until<void>([&]() -> std::optional<Result<void>> {
      // The order decides the answer. A stopped or reset stream may be closed as well, so those
      // are tested before success. A closed stream is tested before the connection, so one that
      // completed in time still succeeds after the connection ended.
      if (s->stopped)
        return fail(base::Error::typed(StreamStopped{*s->stopped}, "the peer stopped the stream"));
      if (s->tx_reset) return fail("the stream was reset");
      if (s->closed) return Result<void>{};
      if (!live(*h->state)) return gone(*h->state);
      return std::nullopt;
    });
  });
}

void SendStream::finish() {
  asio::post(conn_->core->strand, [h = conn_, s = state_] {
    // Makes repeated calls harmless and leaves a stream that was reset or closed alone.
    if (s->fin_wanted || s->tx_reset || s->closed || !live(*h->state)) return;
    s->fin_wanted = true;
    if (!s->blocked) h->state->scheduler.mark_ready(s->id, s->priority);
    h->core->schedule_write(*h->state);
  });
}

void SendStream::reset(std::uint64_t code) {
  asio::post(conn_->core->strand, [h = conn_, s = state_, code] {
    if (s->tx_reset || s->closed || !live(*h->state)) return;
    // Set first, so that writers woken below find the reset and fail instead of queueing more.
    s->tx_reset = true;
    h->core->abandon_send(*h->state, *s);
    ngtcp2_conn_shutdown_stream_write(h->state->conn, s->id, code);
    // Writers waiting for window space wait on these events, not on the stream's own.
    h->state->events.notify();
    h->core->schedule_write(*h->state);
  });
}

void SendStream::set_urgent() {
  asio::post(conn_->core->strand, [h = conn_, s = state_] {
    s->urgent = true;
    s->priority = std::numeric_limits<int>::max();
    // A stream already with the scheduler is marked again to carry the new priority. One that
    // isn't there picks it up at its next mark_ready.
    if (h->state->scheduler.contains(s->id)) h->state->scheduler.mark_ready(s->id, s->priority);
  });
}

void SendStream::set_priority(int priority) {
  asio::post(conn_->core->strand, [h = conn_, s = state_, priority] {
    s->priority = priority;
    // Marks only a stream the scheduler already holds; adding one with nothing to send would be
    // wrong.
    if (h->state->scheduler.contains(s->id)) h->state->scheduler.mark_ready(s->id, priority);
  });
}

// ---- RecvStream ------------------------------------------------------------------

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!state_) return;
  // Tells the peer to stop unless the stream is already over. Both steps are posted to the same
  // strand in this order, so the stop runs before the handle is counted as dropped.
  stop(0);
  asio::post(conn_->core->strand, [h = conn_, s = state_] { h->core->handle_dropped(*h->state, *s); });
  state_.reset();
  conn_.reset();
}

std::int64_t RecvStream::id() const { return state_->id; }
std::size_t RecvStream::unread() const { return state_->rx_unread; }

void RecvStream::stop(std::uint64_t code) {
  asio::post(conn_->core->strand, [h = conn_, s = state_, code] {
    // Nothing is left to stop after an earlier stop, a reset by the peer, or a complete and closed
    // stream.
    if (s->rx_stopped || s->rx_reset || (s->rx_fin && s->closed)) return;
    s->rx_stopped = true;
    std::size_t unread = 0;
    for (const Bytes& b : s->rx) unread += b.size();
    // The part of the front piece already read was credited when it was read. With pieces of 1,000
    // and 500 bytes and 300 read, 1,200 remain to be credited.
    unread -= s->rx_front_pos;
    s->rx.clear();
    s->rx_front_pos = 0;
    s->rx_unread = 0;
    ConnState& c = *h->state;
    if (!live(c)) return;
    // Only the connection's limit is raised: this stream wants no more bytes, but the others share
    // that window, and the thrown-away bytes would otherwise take up part of it for good.
    if (unread) ngtcp2_conn_extend_max_offset(c.conn, unread);
    if (!s->closed) ngtcp2_conn_shutdown_stream_read(c.conn, s->id, code);
    if (s->remote && !s->rx_final && !ngtcp2_is_bidi_stream(s->id)) h->core->await_final_size(c, s);
    h->core->schedule_write(c);
  });
}

namespace {

// Takes what has arrived of a stream into `out`: at least one byte, 0 at its
// end, or nothing yet. On the connection's strand.
std::optional<Result<std::size_t>> take_arrived(EndpointCore& core, ConnState& c, StreamState& s,
                                                std::span<std::uint8_t> out) {
  // A reset comes before bytes still buffered, which are then no longer handed out.
  if (s.rx_reset) return fail(base::Error::typed(StreamReset{*s.rx_reset}, "the peer reset the stream"));
  if (!s.rx.empty() && !out.empty()) {
    std::size_t n = 0;
    // Fills `out` across pieces and remembers how far into the front one it got. With room for
    // 1,000 and pieces of 600 and 700, it takes 600 and 400, leaving rx_front_pos at 400 and 300
    // bytes unread.
    while (n < out.size() && !s.rx.empty()) {
      Bytes& front = s.rx.front();
      const std::size_t take = std::min(out.size() - n, front.size() - s.rx_front_pos);
      std::memcpy(out.data() + n, front.data() + s.rx_front_pos, take);
      n += take;
      s.rx_front_pos += take;
      s.rx_unread -= take;
      if (s.rx_front_pos == front.size()) {
        s.rx.pop_front();
        s.rx_front_pos = 0;
      }
    }
    // One credit for the whole call, however many pieces it touched.
    consumed(core, c, s.id, n);
    return n;
  }
  // Zero means the end only if `out` has room; an empty `out` gives zero too. Tested before the
  // connection's state, so a stream that arrived whole still ends normally after the connection is
  // gone.
  if (s.rx_fin || out.empty()) return std::size_t{0};
  if (s.rx_stopped) return fail("the stream was stopped");
  if (!live(c) || s.closed) return gone(c);
  return std::nullopt;
}

}  // namespace

// `out` is filled on the strand, so the caller's buffer must stay in place until the operation
// completes.
asio::awaitable<Result<std::size_t>> RecvStream::read(std::span<std::uint8_t> out) {
  auto h = conn_;
  auto s = state_;
  return on_strand(h->core, [h, s, out]() -> asio::awaitable<Result<std::size_t>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto take = [&] { return take_arrived(*h->core, *h->state, *s, out); };
    // Most reads find bytes waiting: no wait set up for them.
    if (auto now = take()) co_return std::move(*now);
    co_return co_await s->readable.until<std::size_t>(take);
  });
}

asio::awaitable<Result<RecvStream::Chunk>> RecvStream::read_chunk(std::span<std::uint8_t> out) {
  auto h = conn_;
  auto s = state_;
  return on_strand(h->core, [h, s, out]() -> asio::awaitable<Result<Chunk>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto take = [&] { return take_arrived(*h->core, *h->state, *s, out); };
    auto now = take();
    if (!now) now = co_await s->readable.until<std::size_t>(take);
    const std::size_t n = QUILLET_CO_TRY(std::move(*now));
    // Reports the end together with the last bytes if the peer's finish is already known, which
    // spares the caller another read. If the finish comes later, the next call returns 0 bytes and
    // the end.
    co_return Chunk{n, s->rx_fin && s->rx.empty()};
  });
}

// Waits for the peer's reset without reading anything. A stream's normal end doesn't answer it:
// then only a stop on our side or the connection's end finishes the wait.
asio::awaitable<Result<std::uint64_t>> RecvStream::reset_code() {
  auto h = conn_;
  auto s = state_;
  return on_strand(h->core, [h, s]() -> asio::awaitable<Result<std::uint64_t>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto reset = [&]() -> std::optional<Result<std::uint64_t>> {
      if (s->rx_reset) return *s->rx_reset;
      if (s->rx_stopped) return fail("the stream was stopped");
      if (!live(*h->state)) return gone(*h->state);
      return std::nullopt;
    };
    if (auto now = reset()) co_return std::move(*now);
    co_return co_await s->readable.until<std::uint64_t>(reset);
  });
}

asio::awaitable<Result<void>> RecvStream::wait_readable() {
  auto h = conn_;
  auto s = state_;
  return on_strand(h->core, [h, s]() -> asio::awaitable<Result<void>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    // What take_arrived answers without waiting.
    auto ready = [&]() -> std::optional<Result<void>> {
      // Success means that a read won't have to wait, not that there are bytes: the end, a reset
      // or a lost connection count too, and the read that follows reports which it was.
      if (!s->rx.empty() || s->rx_fin || s->rx_reset || s->rx_stopped || s->closed || !live(*h->state)) {
        return Result<void>{};
      }
      return std::nullopt;
    };
    if (auto now = ready()) co_return std::move(*now);
    co_return co_await s->readable.until<void>(ready);
  });
}

asio::awaitable<Result<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto read_now = co_await read(out.subspan(got));
    const std::size_t n = QUILLET_CO_TRY(std::move(read_now));
    // The rest of `out` is never empty inside the loop, so zero can only be the stream's end.
    // Asking for 10 bytes of a stream of 4 fails with "4 of 10".
    if (n == 0) co_return fail("the stream ended early ({} of {} bytes)", got, out.size());
    got += n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  Bytes all;
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    auto read_now = co_await read(buf);
    const std::size_t n = QUILLET_CO_TRY(std::move(read_now));
    if (n == 0) co_return all;
    // Exactly `limit` bytes are still allowed: with a limit of 100, a stream of 100 succeeds and
    // one of 101 fails. The check comes before the append, so `all` never grows past the limit.
    if (all.size() + n > limit) {
      // Tells the peer to send no more, as the rest won't be read.
      stop(0);
      co_return fail("the stream is longer than {} bytes", limit);
    }
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace quillet::link::quic

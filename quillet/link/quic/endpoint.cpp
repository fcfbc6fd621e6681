// The endpoint core: socket loop, routing, connection set-up, ngtcp2
// callbacks, the write loop and timers. Runs on the endpoint's strand.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include "quillet/base/log.hpp"
#include "quillet/link/quic/endpoint_core.hpp"

// Two functions of the QUIC stack outside its public interface (we link its
// static library). Its version 0.12 never forgets a stream the peer opened
// for sending only: a little of its state stays for every such stream until
// the connection ends, which lane churn turns into steady growth. Once such a
// stream's final size is known and we are done with it, we close it the way
// the stack closes every other stream.
extern "C" {
struct ngtcp2_strm;
ngtcp2_strm* ngtcp2_conn_find_stream(ngtcp2_conn* conn, int64_t stream_id);
int ngtcp2_conn_close_stream(ngtcp2_conn* conn, ngtcp2_strm* strm);
}

namespace quillet::link::quic::detail {
namespace {

namespace log = base::log;
const log::Target kLog{"quillet_link::quic"};
// ngtcp2's own trace; filtered at warn by default, and only hooked up when
// it would pass, since it is very chatty.
const log::Target kStackLog{"ngtcp2"};

constexpr char kPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// A deadline of the stack on the endpoint's clock.
base::TimePoint time_of(ngtcp2_tstamp ts) {
  return base::TimePoint(std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(ts)));
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// Printable form of a peer's reason text.
std::string printable(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(p[i] >= 0x20 && p[i] < 0x7f ? char(p[i]) : '?');
  return out;
}

void stack_log(void*, const char* format, ...) {
  std::array<char, 1024> buf;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf.data(), buf.size(), format, ap);
  va_end(ap);
  QLOG_DEBUG(kStackLog, "{}", buf.data());
}

// The peer's address of a path the stack wrote a packet for.
udp::endpoint path_remote(const ngtcp2_path& path, const udp::endpoint& otherwise) {
  udp::endpoint ep;
  if (path.remote.addrlen == 0 || path.remote.addrlen > ep.capacity()) return otherwise;
  std::memcpy(ep.data(), path.remote.addr, path.remote.addrlen);
  ep.resize(path.remote.addrlen);
  return ep;
}

ConnState* state_of(void* user_data) { return static_cast<ConnState*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn;
}

std::shared_ptr<StreamState> find_stream(ConnState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

// ---- ngtcp2 callbacks ------------------------------------------------------

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
  static_cast<base::Random*>(ctx->native_handle)->fill({dest, len});
}

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
               void* ud) {
  ConnState& c = *state_of(ud);
  *cid = c.core->random_cid(cidlen);
  c.core->random.fill({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  c.core->route(c, cid_key(*cid));
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnState& c = *state_of(ud);
  const std::string key = cid_key(*cid);
  c.core->routes.erase(key);
  std::erase(c.cids, key);
  return 0;
}

int on_handshake_completed(ngtcp2_conn* conn, void* ud) {
  ConnState& c = *state_of(ud);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(c.tls, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != c.alpn_wanted) {
    c.verify_error = "no common application protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.alpn = c.alpn_wanted;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(c.tls, &n);
  c.peer_certs.clear();
  for (unsigned int i = 0; i < n; ++i) c.peer_certs.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn);
      p && p->max_datagram_frame_size > 0) {
    // Room in the smallest packet for a datagram frame: header, longest
    // connection ID, packet number, AEAD tag, frame type and length.
    constexpr std::size_t kOverhead = 1 + 20 + 4 + 16 + 1 + 2;
    const std::size_t frame = static_cast<std::size_t>(
        std::min<std::uint64_t>(p->max_datagram_frame_size, 65535));
    c.max_datagram = std::min(frame > 3 ? frame - 3 : 0, std::size_t{1200} - kOverhead);
  }
  // A server's handshake is confirmed here; a client waits for the server's
  // HANDSHAKE_DONE, which comes only once the server accepted our
  // certificate, so that a refused client learns it from `connect`.
  if (c.server) {
    c.phase = Phase::open;
    c.events.notify();
  }
  return 0;
}

int on_handshake_confirmed(ngtcp2_conn*, void* ud) {
  ConnState& c = *state_of(ud);
  if (c.phase == Phase::handshake) c.phase = Phase::open;
  c.events.notify();
  return 0;
}

int on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  ConnState& c = *state_of(ud);
  auto s = find_stream(c, id);
  if (!s || s->rx_stopped || s->rx_reset) {
    // Nobody reads it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) {
      s->rx_final = true;
      c.core->return_stream_credit(c, *s);
    }
    return 0;
  }
  // A piece per frame would let a peer sending tiny frames make us hold far
  // more than the window it was given: small pieces join the last one.
  constexpr std::size_t kJoinBelow = 16'384;
  if (len > 0 && !s->rx.empty() && s->rx.back().size() + len <= kJoinBelow)
    s->rx.back().insert(s->rx.back().end(), data, data + len);
  else if (len > 0)
    s->rx.emplace_back(data, data + len);
  s->rx_unread += len;
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = s->rx_final = true;
  s->readable.notify();
  return 0;
}

int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                         void* ud, void*) {
  ConnState& c = *state_of(ud);
  auto s = find_stream(c, id);
  if (!s) return 0;
  const std::size_t before = s->tx.held();
  s->tx.ack_to(offset + len);
  while (!s->small_in_flight.empty() && s->small_in_flight.front() <= offset + len) {
    s->small_in_flight.pop_front();
    --c.small_in_flight;
  }
  const std::size_t acked = before - s->tx.held();
  if (!s->tx_abandoned) c.held -= acked;
  if (!s->has_recv) c.uni_acked += acked;
  if (s->room_below > 0 && waiting_bytes(*s) < s->room_below) {
    s->room_below = 0;
    s->writable.notify();
  }
  c.events.notify();
  return 0;
}

// A stream the peer opened, put in its accept queue.
std::shared_ptr<StreamState> queue_incoming(ConnState& c, std::int64_t id) {
  auto s = std::make_shared<StreamState>(c.core->strand, id);
  s->has_recv = true;
  s->has_send = ngtcp2_is_bidi_stream(id);
  s->remote = true;
  s->queued = true;
  (s->has_send ? c.incoming_bi : c.incoming_uni).push_back(s);
  c.events.notify();
  return s;
}

int on_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  ConnState& c = *state_of(ud);
  if (!c.streams.contains(id)) c.streams.emplace(id, queue_incoming(c, id));
  return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
  ConnState& c = *state_of(ud);
  auto s = find_stream(c, id);
  if (!s) return 0;
  const std::uint64_t app =
      (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  s->closed = true;
  s->writable.notify();
  if (s->has_send && !s->tx_reset && !s->stopped && (s->stop_pending || !(s->fin_sent && s->tx.held() == 0)))
    s->stopped = app;
  if (s->has_recv && !s->rx_fin && !s->rx_reset && !s->rx_stopped) s->rx_reset = app;
  c.core->release_stream_data(c, *s);
  c.streams.erase(id);
  c.core->return_stream_credit(c, *s);
  s->readable.notify();
  c.events.notify();
  return 0;
}

// A peer's stream whose reset came before any of its data: the stack
// keeps nothing of it (and already gave the peer room for another), so
// nothing more is heard of it. It is still queued for accept, in its turn,
// reading as reset - a reader waiting for it would otherwise wait for good.
// The queue holds no more of them than the peer may have streams open.
void queue_reset_before_open(ConnState& c, std::int64_t id, std::uint64_t code) {
  const bool bidi = ngtcp2_is_bidi_stream(id);
  auto& queue = bidi ? c.incoming_bi : c.incoming_uni;
  const std::uint64_t limit =
      bidi ? c.transport.max_remote_bidi_streams : c.transport.max_remote_uni_streams;
  if (queue.size() >= limit) return;
  auto s = queue_incoming(c, id);
  s->tx_abandoned = true;
  s->rx_reset = code;
  s->rx_final = true;
  s->closed = true;
  s->credited = true;
}

int on_stream_reset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* ud, void*) {
  ConnState& c = *state_of(ud);
  auto s = find_stream(c, id);
  if (!s) {
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_conn_find_stream(conn, id) == nullptr)
      queue_reset_before_open(c, id, code);
    return 0;
  }
  s->rx_reset = code;
  std::size_t unread = 0;
  for (const Bytes& b : s->rx) unread += b.size();
  unread -= s->rx_front_pos;
  s->rx.clear();
  s->rx_front_pos = 0;
  s->rx_unread = 0;
  ngtcp2_conn_extend_max_offset(conn, unread);
  s->readable.notify();
  s->rx_final = true;
  c.core->return_stream_credit(c, *s);
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  ConnState& c = *state_of(ud);
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->blocked = false;
  if (s->tx.unsent() > 0 || (s->fin_wanted && !s->fin_sent)) c.scheduler.mark_ready(id, s->priority);
  return 0;
}

int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  state_of(ud)->events.notify();
  return 0;
}

int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* ud) {
  ConnState& c = *state_of(ud);
  const std::size_t limit = c.transport.datagram_receive_buffer;
  if (datagram_cost(len) > limit) return 0;
  c.dgram_in.emplace_back(data, data + len);
  c.dgram_in_bytes += datagram_cost(len);
  while (c.dgram_in_bytes > limit) {
    c.dgram_in_bytes -= datagram_cost(c.dgram_in.front().size());
    c.dgram_in.pop_front();
  }
  c.events.notify();
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.handshake_confirmed = on_handshake_confirmed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_open = on_stream_open;
  cb.stream_close = on_stream_close;
  cb.extend_max_local_streams_bidi = on_extend_max_streams;
  cb.extend_max_local_streams_uni = on_extend_max_streams;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = on_recv_datagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

void fill_settings(ngtcp2_settings& s, const TransportConfig& t, EndpointCore& core) {
  ngtcp2_settings_default(&s);
  s.initial_ts = core.now();
  s.rand_ctx.native_handle = &core.random;
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.initial_rtt = static_cast<ngtcp2_duration>(t.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  s.max_window = std::max(t.receive_window, t.receive_window_max);
  s.max_stream_window = std::max(t.stream_receive_window, t.stream_receive_window_max);
  s.handshake_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  if (kStackLog.enabled(log::Level::debug)) s.log_printf = stack_log;
}

void fill_params(ngtcp2_transport_params& p, const TransportConfig& t) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_streams_bidi = t.max_remote_bidi_streams;
  p.initial_max_streams_uni = t.max_remote_uni_streams;
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_udp_payload_size = kMaxUdpPayload;
  p.max_datagram_frame_size = t.datagram_receive_buffer > 0 ? 65535 : 0;
}

std::unexpected<base::Error> tls_fail(const char* what, int rv) {
  return fail("{}: {}", what, gnutls_strerror(rv));
}

// Our certificate into fresh credentials, with the verify hook.
Result<gnutls_certificate_credentials_t> make_credentials(const Identity* identity) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0)
    return tls_fail("can't allocate TLS credentials", rv);
  if (identity) {
    gnutls_datum_t cert{const_cast<std::uint8_t*>(identity->certificate.data()),
                        static_cast<unsigned>(identity->certificate.size())};
    gnutls_datum_t key{const_cast<std::uint8_t*>(identity->key.data()),
                       static_cast<unsigned>(identity->key.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_DER,
                                                      nullptr, GNUTLS_PKCS_PLAIN);
        rv < 0) {
      gnutls_certificate_free_credentials(cred);
      return fail("bad certificate: {}", gnutls_strerror(rv));
    }
  }
  gnutls_certificate_set_verify_function(cred, verify_certificate_hook);
  return cred;
}

Result<void> setup_tls(ConnState& c, gnutls_certificate_credentials_t cred, bool server,
                       const std::string& server_name, bool require_client_cert) {
  const unsigned flags = server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET |
                                   GNUTLS_NO_END_OF_EARLY_DATA)
                                : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (int rv = gnutls_init(&c.tls, flags); rv < 0) return tls_fail("gnutls_init", rv);
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (configured != 0) return fail("can't prepare the TLS session for QUIC");
  if (int rv = gnutls_priority_set_direct(c.tls, kPriority, nullptr); rv < 0)
    return tls_fail("gnutls_priority_set_direct", rv);
  gnutls_session_set_ptr(c.tls, &c.conn_ref);
  if (int rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred); rv < 0)
    return tls_fail("gnutls_credentials_set", rv);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(c.alpn_wanted.data()),
                      static_cast<unsigned>(c.alpn_wanted.size())};
  gnutls_alpn_set_protocols(c.tls, &alpn, 1,
                            GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0));
  if (!server && !server_name.empty())
    gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  if (server && require_client_cert) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

}  // namespace

int verify_certificate_hook(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnState& c = *static_cast<ConnState*>(ref->user_data);
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (n == 0) {
    c.verify_error = c.server ? "no client certificate" : "no server certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (!c.verifier) {
    c.verify_error = "no verifier for the peer's certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  std::vector<Bytes> chain;
  for (unsigned int i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  if (auto r = c.verifier(chain); !r) {
    c.verify_error = r.error().chain_text();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

// ---- wake-ups and handles ----------------------------------------------------

asio::awaitable<void> Broadcast::wait() {
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> Broadcast::cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

ConnState::ConnState(EndpointCore& c, const Strand& s)
    : core(&c), timer(s, c.clock), dgram_room(s), events(s) {
  conn_ref.get_conn = get_conn;
  conn_ref.user_data = this;
}

ConnState::~ConnState() {
  forget_stack();
  if (cred) gnutls_certificate_free_credentials(cred);
}

// What the stack holds for a connection (its streams, the bytes the peer
// sent past a gap, its packets in flight, its keys) goes as the connection
// ends, not at the end of the period after it: the peer sets the period's
// length (its path, its acknowledgement delay), and one that closes and
// comes back at once would have us hold it again beside the old.
void ConnState::forget_stack() {
  if (conn) ngtcp2_conn_del(conn);
  conn = nullptr;
  if (tls) gnutls_deinit(tls);
  tls = nullptr;
}

ConnHandle::ConnHandle(std::shared_ptr<Endpoint> ep, std::shared_ptr<EndpointCore> c,
                       std::shared_ptr<ConnState> st)
    : endpoint(std::move(ep)), core(std::move(c)), state(std::move(st)) {
  ++state->handles;  // made on the strand
}

ConnHandle::~ConnHandle() {
  asio::post(core->strand, [core = core, st = state] {
    if (--st->handles == 0) core->close_conn(*st, 0, "");
  });
}

// ---- endpoint ------------------------------------------------------------------

EndpointCore::EndpointCore(asio::any_io_executor ex, std::shared_ptr<DatagramSocket> sock,
                           EndpointContext context)
    : strand(asio::make_strand(ex)),
      socket(std::move(sock)),
      clock(context.clock),
      random(context.random),
      accept_ready(strand) {
  random.fill(token_secret);
}

ngtcp2_tstamp EndpointCore::now() const {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count());
}

ngtcp2_cid EndpointCore::random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random.fill({cid.data, len});
  return cid;
}

asio::awaitable<void> EndpointCore::receive_loop() {
  auto self = shared_from_this();
  constexpr std::size_t kBatch = 32;
  std::vector<std::uint8_t> buffer(kBatch * kMaxUdpPayload);
  std::array<Received, kBatch> got;
  std::vector<std::shared_ptr<ConnState>> touched;
  while (!stopped) {
    const boost::system::error_code ec = co_await socket->wait_readable();
    if (stopped || ec == asio::error::operation_aborted) break;
    for (int round = 0; round < 8 && !stopped; ++round) {
      const std::size_t n = socket->receive(buffer, kMaxUdpPayload, got);
      for (std::size_t i = 0; i < n; ++i)
        on_datagram(got[i].from, {buffer.data() + i * kMaxUdpPayload, got[i].size}, touched);
      if (n < kBatch) break;
    }
    for (auto& c : touched)
      if (c->phase == Phase::handshake || c->phase == Phase::open) write(*c);
    touched.clear();
  }
}

void EndpointCore::on_datagram(const udp::endpoint& from, std::span<std::uint8_t> data,
                               std::vector<std::shared_ptr<ConnState>>& touched) {
  // An empty datagram is nothing to us, and the stack asserts on one.
  if (data.empty()) return;
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server) return;
    std::array<std::uint8_t, 256> buf;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random.fill({&unused, 1});
    auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                  vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send_raw(from, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
    return;
  }
  if (rv != 0) return;  // not QUIC (a punch, say): nothing to do with us
  const std::string key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = routes.find(key); it != routes.end()) {
    auto c = it->second;
    feed(*c, from, data);
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
    return;
  }
  if (auto it = pending.find(key); it != pending.end()) {
    if (it->second->remote == from && it->second->packets.size() < kMaxPendingPackets)
      it->second->packets.emplace_back(data.begin(), data.end());
    return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  std::optional<ngtcp2_cid> original_dcid;
  if (hd.type == NGTCP2_PKT_INITIAL && hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    original_dcid = proven_by_token(from, hd);
    if (!original_dcid) {
      close_stateless(from, hd, NGTCP2_INVALID_TOKEN);
      return;
    }
  }
  // Before anything is kept for an unproven client, whoever serves may ask
  // it to prove its address first.
  if (!original_dcid && server && server->config.retry_unproven && server->config.retry_unproven(unmapped(from))) {
    if (hd.type == NGTCP2_PKT_INITIAL) send_retry(from, hd);
    return;
  }
  new_incoming(from, data, hd, original_dcid);
}

// How long a Retry token proves its address: a client answers a Retry at once.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;

std::optional<ngtcp2_cid> EndpointCore::proven_by_token(const udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid original{};
  if (ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, token_secret.data(),
                                       token_secret.size(), hd.version, from.data(),
                                       static_cast<ngtcp2_socklen>(from.size()), &hd.dcid, kRetryTokenLife,
                                       now()) != 0)
    return std::nullopt;
  return original;
}

void EndpointCore::send_retry(const udp::endpoint& to, const ngtcp2_pkt_hd& hd) {
  const ngtcp2_cid scid = random_cid(kCidLen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), hd.version, to.data(),
      static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                                   token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0) send_raw(to, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void EndpointCore::close_stateless(const udp::endpoint& to, const ngtcp2_pkt_hd& hd, std::uint64_t error) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, error,
                                                nullptr, 0);
  if (n > 0) send_raw(to, {buf.data(), static_cast<std::size_t>(n)}, static_cast<std::size_t>(n));
}

void EndpointCore::new_incoming(const udp::endpoint& from, std::span<std::uint8_t> data,
                                const ngtcp2_pkt_hd& hd, std::optional<ngtcp2_cid> original_dcid) {
  auto p = std::make_shared<PendingIncoming>();
  p->remote = from;
  p->dcid = hd.dcid;
  p->scid = hd.scid;
  p->version = hd.version;
  p->dcid_key = cid_key(hd.dcid);
  p->original_dcid = original_dcid;
  if (original_dcid) p->token.assign(hd.token.base, hd.token.base + hd.token.len);
  p->packets.emplace_back(data.begin(), data.end());
  if (!server || pending.size() >= server->config.pending_incoming) {
    refuse(*p);
    return;
  }
  pending.emplace(p->dcid_key, p);
  accept_queue.push_back(p);
  accept_ready.notify();
}

void EndpointCore::refuse(const PendingIncoming& p) {
  ngtcp2_pkt_hd hd{};
  hd.version = p.version;
  hd.scid = p.scid;
  hd.dcid = p.dcid;
  close_stateless(p.remote, hd, NGTCP2_CONNECTION_REFUSED);
}

void EndpointCore::send_raw(const udp::endpoint& to, std::span<const std::uint8_t> data,
                            std::size_t segment) {
  std::size_t sent = 0;
  if (tx_backlog.empty()) {
    auto r = socket->send_segments(to, data, segment);
    if (!r) {
      QLOG_DEBUG(kLog, "dropped outgoing packets: {:#}", r.error());
      return;
    }
    sent = *r;
  }
  if (sent >= data.size()) return;
  tx_backlog.push_back({to, Bytes(data.begin() + static_cast<std::ptrdiff_t>(sent), data.end()), segment});
  if (!waiting_writable) {
    waiting_writable = true;
    socket->async_wait_writable([self = shared_from_this()](boost::system::error_code ec) {
      asio::post(self->strand, [self, ec] {
        self->waiting_writable = false;
        if (!ec && !self->stopped) self->on_writable();
      });
    });
  }
}

void EndpointCore::on_writable() {
  while (!tx_backlog.empty()) {
    Queued& q = tx_backlog.front();
    auto r = socket->send_segments(q.to, q.data, q.segment);
    if (!r) {
      tx_backlog.pop_front();
      continue;
    }
    if (*r < q.data.size()) {
      q.data.erase(q.data.begin(), q.data.begin() + static_cast<std::ptrdiff_t>(*r));
      Queued rest = std::move(q);
      tx_backlog.pop_front();
      send_raw(rest.to, rest.data, rest.segment);  // re-arms the wait
      return;
    }
    tx_backlog.pop_front();
  }
  for (auto& c : conns) schedule_write(*c);
}

void EndpointCore::route(ConnState& c, std::string key) {
  routes[key] = c.shared_from_this();
  c.cids.push_back(std::move(key));
}

Result<std::shared_ptr<ConnState>> EndpointCore::make_client(const udp::endpoint& remote,
                                                             ClientConfig cfg) {
  if (stopped) return fail("the endpoint is closed");
  if (!cfg.verify_server) return fail("no server certificate verifier");
  auto c = std::make_shared<ConnState>(*this, strand);
  c->remote = socket->to_socket_form(remote);
  c->remote_plain = unmapped(remote);
  c->transport = cfg.transport;
  c->alpn_wanted = cfg.alpn;
  c->verifier = std::move(cfg.verify_server);

  const ngtcp2_cid dcid = random_cid(kCidLen);
  const ngtcp2_cid scid = random_cid(kCidLen);
  c->timer.on_fire(timer_callback(*c));
  ngtcp2_settings settings;
  fill_settings(settings, c->transport, *this);
  ngtcp2_transport_params params;
  fill_params(params, c->transport);
  const ngtcp2_callbacks cb = make_callbacks(false);
  ngtcp2_path path{{const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
                   {c->remote.data(), static_cast<ngtcp2_socklen>(c->remote.size())},
                   nullptr};
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, c->stack_memory.mem(), c.get());
      rv != 0)
    return fail("can't start a connection: {}", ngtcp2_strerror(rv));
  auto cred = QUILLET_TRY(make_credentials(cfg.identity ? &*cfg.identity : nullptr));
  c->cred = cred;
  QUILLET_TRY(setup_tls(*c, cred, false, cfg.server_name, false));
  if (c->transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, static_cast<ngtcp2_duration>(c->transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  conns.insert(c);
  route(*c, cid_key(scid));
  return c;
}

Result<std::shared_ptr<ConnState>> EndpointCore::make_server(const PendingIncoming& p) {
  if (stopped) return fail("the endpoint is closed");
  if (!server) return fail("no server configuration");
  auto setup = server;
  auto c = std::make_shared<ConnState>(*this, strand);
  c->server = true;
  c->remote = p.remote;
  c->remote_plain = unmapped(p.remote);
  c->transport = setup->config.transport;
  c->alpn_wanted = setup->config.alpn;
  c->verifier = setup->config.verify_client;
  c->shared_cred = setup->cred;

  const ngtcp2_cid scid = random_cid(kCidLen);
  c->timer.on_fire(timer_callback(*c));
  ngtcp2_settings settings;
  fill_settings(settings, c->transport, *this);
  if (p.original_dcid) settings.token = {const_cast<std::uint8_t*>(p.token.data()), p.token.size()};
  ngtcp2_transport_params params;
  fill_params(params, c->transport);
  params.original_dcid = p.original_dcid.value_or(p.dcid);
  if (p.original_dcid) {
    params.retry_scid = p.dcid;
    params.retry_scid_present = 1;
  }
  const ngtcp2_callbacks cb = make_callbacks(true);
  ngtcp2_path path{{const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
                   {c->remote.data(), static_cast<ngtcp2_socklen>(c->remote.size())},
                   nullptr};
  if (int rv = ngtcp2_conn_server_new(&c->conn, &p.scid, &scid, &path, p.version, &cb, &settings,
                                      &params, c->stack_memory.mem(), c.get());
      rv != 0)
    return fail("can't accept a connection: {}", ngtcp2_strerror(rv));
  QUILLET_TRY(setup_tls(*c, static_cast<gnutls_certificate_credentials_t>(setup->cred.get()), true,
                        {}, static_cast<bool>(c->verifier)));
  if (c->transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(
        c->conn, static_cast<ngtcp2_duration>(c->transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  conns.insert(c);
  route(*c, cid_key(scid));
  route(*c, p.dcid_key);
  return c;
}

void EndpointCore::feed(ConnState& c, const udp::endpoint& from, std::span<std::uint8_t> data) {
  if (c.phase == Phase::closing) {
    // Answer the 1st, 2nd, 4th, 8th... packet only: anyone who knows the
    // connection ID could otherwise have us reflect a packet for each of theirs.
    const std::uint32_t n = ++c.heard_while_closing;
    if ((n & (n - 1)) == 0 && !c.close_packet.empty())
      send_raw(c.remote, c.close_packet, c.close_packet.size());
    return;
  }
  if (c.phase != Phase::handshake && c.phase != Phase::open) return;
  ngtcp2_path path{{const_cast<sockaddr*>(local.data()), static_cast<ngtcp2_socklen>(local.size())},
                   {const_cast<sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = 0;
  c.heard += data.size();
  {
    const StackMemory::Reading reading(c.stack_memory);
    rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data.data(), data.size(), now());
  }
  if (rv != 0) {
    fail_conn(c, rv);
    return;
  }
  check_reading_held(c);
}

void EndpointCore::check_reading_held(ConnState& c) {
  // An honest peer's bytes past a gap are bytes it sent, held in pieces it
  // filled, and never more than its packets in flight; a peer that sends a
  // byte every piece makes the stack hold a piece for each.
  const auto& bound = c.transport.reading_held;
  if (bound.most == 0) return;
  const std::uint64_t allowed =
      std::min<std::uint64_t>(bound.most, bound.base + std::min<std::uint64_t>(c.heard, bound.most) * bound.per_byte);
  const std::size_t held = c.stack_memory.reading_bytes();
  if (held <= allowed) return;
  QLOG_DEBUG_F(kLog, (log::Fields{log::field("remote", endpoint_text(c.remote_plain))}),
               "closing a connection whose packets made the stack hold {} bytes, past {} for {} bytes sent", held,
               allowed, c.heard);
  constexpr std::string_view kReason = "too much held past gaps";
  ngtcp2_connection_close_error_set_transport_error(
      &c.last_error, NGTCP2_INTERNAL_ERROR, reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size());
  finish_conn(c, base::Error::typed(ConnectionLost{.code = NGTCP2_INTERNAL_ERROR, .reason = std::string(kReason)},
                                    "the peer's packets held too much past gaps"));
  enter_closing(c);
}

void EndpointCore::schedule_write(ConnState& c) {
  if (c.write_scheduled || (c.phase != Phase::handshake && c.phase != Phase::open)) return;
  c.write_scheduled = true;
  asio::post(strand, [self = shared_from_this(), st = c.shared_from_this()] {
    st->write_scheduled = false;
    if (st->phase == Phase::handshake || st->phase == Phase::open) self->write(*st);
  });
}

namespace {

// Packets of one write pass gathered into sends: the segments of one send
// share a size (the last may be shorter) and a destination.
class SendBatch {
 public:
  SendBatch(EndpointCore& core, std::span<std::uint8_t> buffer, udp::endpoint to)
      : core_(core), buf_(buffer), to_(std::move(to)) {}

  // Where the next packet is written.
  [[nodiscard]] std::uint8_t* next() { return buf_.data() + used_; }

  // The packet of `size` bytes just written at `next()` goes to `dest`.
  void add(std::size_t size, const udp::endpoint& dest) {
    if (count_ > 0 && (size > segment_ || dest != to_)) {
      core_.send_raw(to_, {buf_.data(), used_}, segment_);
      std::memmove(buf_.data(), buf_.data() + used_, size);
      used_ = 0;
      count_ = 0;
    }
    to_ = dest;
    if (count_ == 0) segment_ = size;
    used_ += size;
    ++count_;
    if (size < segment_) flush();  // a short packet ends a batch
  }

  void flush() {
    if (used_ > 0) core_.send_raw(to_, {buf_.data(), used_}, segment_);
    used_ = 0;
    count_ = 0;
  }

 private:
  EndpointCore& core_;
  std::span<std::uint8_t> buf_;
  udp::endpoint to_;
  std::size_t used_ = 0, count_ = 0, segment_ = 0;
};

// "Call again at the same place": the packet is not finished, or nothing
// went into it and something else may.
constexpr ngtcp2_ssize kAgain = NGTCP2_ERR_WRITE_MORE;

}  // namespace

void EndpointCore::write(ConnState& c) {
  if (!tx_backlog.empty()) {
    // The socket is full; the writable wait comes back here.
    arm_timer(c);
    return;
  }
  for (std::int64_t id : std::exchange(c.finished_uni, {})) {
    if (ngtcp2_strm* strm = ngtcp2_conn_find_stream(c.conn, id)) (void)ngtcp2_conn_close_stream(c.conn, strm);
  }
  take_datagrams(c);
  const std::size_t datagrams_before = c.dgram_out.size();
  PacketOut out;
  out.ts = now();
  out.max = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  const std::size_t max_pkts =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(c.conn) / out.max, 1, socket->max_segments());
  // One buffer for all write passes (they never overlap on the strand).
  if (tx_buffer.size() < max_pkts * out.max) tx_buffer.resize(max_pkts * out.max);
  ngtcp2_path_storage_zero(&out.ps);
  // Packets go where the stack says: after the peer's address changed, to
  // its new one (path validation included), not to the address we dialled.
  SendBatch batch(*this, tx_buffer, c.remote);
  std::vector<std::int64_t> skip;  // streams that had their turn in this pass
  for (std::size_t total = 0; total < max_pkts;) {
    out.p = batch.next();
    const ngtcp2_ssize nwrite = write_packet(c, out, skip);
    if (nwrite == kAgain) continue;
    if (nwrite < 0) {
      batch.flush();
      fail_conn(c, static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;  // nothing more, or congestion and pacing say wait
    batch.add(static_cast<std::size_t>(nwrite), path_remote(out.ps.path, c.remote));
    ++total;
  }
  batch.flush();
  ngtcp2_conn_update_pkt_tx_time(c.conn, out.ts);
  if (c.dgram_out.size() < datagrams_before) c.dgram_room.notify();
  arm_timer(c);
}

// The datagrams added since the last pass join the queue; beyond its bound
// the oldest are dropped (the newest always stays).
void EndpointCore::take_datagrams(ConnState& c) {
  {
    std::lock_guard lock(c.dgram_mutex);
    c.dgram_wake_posted = false;
    if (c.dgram_pending.empty()) return;
    for (Bytes& d : c.dgram_pending) c.dgram_out.push_back(std::move(d));
    c.dgram_pending.clear();
    c.dgram_out_bytes += std::exchange(c.dgram_pending_bytes, 0);
  }
  while (c.dgram_out_bytes > c.transport.datagram_send_buffer && c.dgram_out.size() > 1) {
    const std::size_t cost = datagram_cost(c.dgram_out.front().size());
    c.dgram_out_bytes -= cost;
    c.dgram_queued -= cost;
    c.dgram_out.pop_front();
  }
}

ngtcp2_ssize EndpointCore::write_packet(ConnState& c, PacketOut& out, std::vector<std::int64_t>& skip) {
  if (!c.dgram_out.empty()) return write_datagram(c, out);
  if (auto id = next_stream(c, skip)) return write_stream(c, *c.streams.at(*id), out, skip);
  return ngtcp2_conn_write_pkt(c.conn, &out.ps.path, &out.pi, out.p, out.max, out.ts);
}

ngtcp2_ssize EndpointCore::write_datagram(ConnState& c, PacketOut& out) {
  int accepted = 0;
  ngtcp2_vec v{c.dgram_out.front().data(), c.dgram_out.front().size()};
  // An empty datagram is no piece at all: the stack asserts on an empty one.
  const ngtcp2_ssize nwrite = ngtcp2_conn_writev_datagram(
      c.conn, &out.ps.path, &out.pi, out.p, out.max, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v,
      v.len > 0 ? 1 : 0, out.ts);
  if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
    const std::size_t cost = datagram_cost(c.dgram_out.front().size());
    c.dgram_out_bytes -= cost;
    c.dgram_queued -= cost;
    c.dgram_out.pop_front();
  }
  return nwrite == NGTCP2_ERR_INVALID_ARGUMENT ? kAgain : nwrite;
}

// The stream whose turn it is: the scheduler's first that did not already
// have its turn in this pass, leaving out those with data to send while the
// connection's flow control allows none.
std::optional<std::int64_t> EndpointCore::next_stream(ConnState& c, const std::vector<std::int64_t>& skip) {
  const bool conn_blocked = ngtcp2_conn_get_max_data_left(c.conn) == 0;
  c.data_blocked = conn_blocked;
  const bool smalls_full = c.small_in_flight >= kSmallPiecesInFlight;
  return c.scheduler.first_not([&](std::int64_t sid) {
    if (std::find(skip.begin(), skip.end(), sid) != skip.end()) return true;
    auto it = c.streams.find(sid);
    if (it == c.streams.end()) return true;
    const std::size_t unsent = it->second->tx.unsent();
    return (conn_blocked && unsent > 0) || (smalls_full && unsent < kSmallPiece);
  });
}

ngtcp2_ssize EndpointCore::write_stream(ConnState& c, StreamState& s, PacketOut& out,
                                        std::vector<std::int64_t>& skip) {
  std::array<std::span<const std::uint8_t>, 16> pieces;
  const std::size_t n = s.tx.peek_unsent(pieces);
  std::array<ngtcp2_vec, 16> vecs;
  std::size_t offered = 0;
  for (std::size_t i = 0; i < n; ++i) {
    vecs[i] = {const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
    offered += pieces[i].size();
  }
  const bool fin = s.fin_wanted && !s.fin_sent && offered == s.tx.unsent();
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  ngtcp2_ssize ndata = -1;
  const ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(c.conn, &out.ps.path, &out.pi, out.p, out.max, &ndata,
                                                        flags, s.id, vecs.data(), n, out.ts);
  if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    s.blocked = true;
    c.scheduler.remove(s.id);
    return kAgain;
  }
  if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
    // The peer's STOP_SENDING: its code is known only at the stream's close.
    // A bidirectional stream may not close for long (its other half goes
    // on): its stop counts as code 0 at once.
    if (!s.tx_reset && !s.stopped) {
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && !s.has_recv) {
        s.stop_pending = true;
      } else {
        s.stopped = 0;
      }
    }
    abandon_send(c, s);
    c.events.notify();
    return kAgain;
  }
  if (ndata >= 0) {
    s.tx.mark_sent(static_cast<std::size_t>(ndata));
    const bool fin_now = fin && static_cast<std::size_t>(ndata) == offered;
    if (static_cast<std::size_t>(ndata) < kSmallPiece && (ndata > 0 || fin_now)) {
      s.small_in_flight.push_back(s.tx.sent_offset());
      ++c.small_in_flight;
    }
    if (s.room_below > 0 && waiting_bytes(s) < s.room_below) {
      s.room_below = 0;
      s.writable.notify();
    }
    if (fin_now) s.fin_sent = true;
    if (s.tx.unsent() == 0 && (!s.fin_wanted || s.fin_sent)) {
      c.scheduler.remove(s.id);
    } else if (ndata == 0) {
      c.scheduler.rotate(s.id);
      skip.push_back(s.id);
    } else {
      c.scheduler.sent(s.id, static_cast<std::size_t>(ndata));
    }
  } else if (nwrite >= 0) {
    skip.push_back(s.id);  // a packet went out without this stream's data
  }
  return nwrite;
}

void EndpointCore::arm_timer(ConnState& c) {
  if (c.phase != Phase::handshake && c.phase != Phase::open) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  if (!c.stopped_uni.empty()) expiry = std::min(expiry, c.stopped_uni.front().first);
  // Re-arming costs a system call, and the deadline moves with almost every
  // packet: only an earlier one re-arms. A timer that fires early finds
  // nothing due and re-arms for what is.
  if (expiry == UINT64_MAX || (c.timer_armed && expiry >= c.armed_expiry)) return;
  c.timer.set(time_of(expiry));
  c.timer_armed = true;
  c.armed_expiry = expiry;
}

std::function<void()> EndpointCore::timer_callback(ConnState& c) {
  return [core = weak_from_this(), w = c.weak_from_this()] {
    auto self = core.lock();
    auto st = w.lock();
    if (!self || !st) return;
    st->timer_armed = false;
    self->on_timer(*st);
  };
}

void EndpointCore::on_timer(ConnState& c) {
  if (c.phase == Phase::closing || c.phase == Phase::draining) {
    destroy(c);
    return;
  }
  if (c.phase == Phase::gone) return;
  const ngtcp2_tstamp ts = now();
  expire_stops(c, ts);
  if (ngtcp2_conn_get_expiry(c.conn) > ts) {
    arm_timer(c);  // early: the deadline moved later since it was armed
    return;
  }
  if (int rv = ngtcp2_conn_handle_expiry(c.conn, ts); rv != 0) {
    fail_conn(c, rv);
    return;
  }
  write(c);
}

void EndpointCore::fail_conn(ConnState& c, int liberr) {
  if (c.phase == Phase::gone || c.phase == Phase::closing || c.phase == Phase::draining) return;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error cc{};
      ngtcp2_conn_get_connection_close_error(c.conn, &cc);
      ConnectionLost lost{.by_peer = true,
                          .application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION,
                          .code = cc.error_code,
                          .reason = printable(cc.reason, cc.reasonlen)};
      std::string text;
      if (!lost.application && lost.code == NGTCP2_CONNECTION_REFUSED)
        text = "the peer refused the connection";
      else if (!lost.application && lost.code >= NGTCP2_CRYPTO_ERROR && lost.code < NGTCP2_CRYPTO_ERROR + 256)
        text = fmt::format("the peer failed the handshake (TLS alert {})", lost.code - NGTCP2_CRYPTO_ERROR);
      else
        text = lost.reason.empty() ? fmt::format("the peer closed the connection (code {})", lost.code)
                                   : fmt::format("the peer closed the connection: {}", lost.reason);
      finish_conn(c, base::Error::typed(std::move(lost), std::move(text)));
      c.phase = Phase::draining;
      end_period(c);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish_conn(c, base::Error::typed(ConnectionLost{.idle = true}, "the connection timed out"));
      destroy(c);
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish_conn(c, base::Error::typed(ConnectionLost{}, "the connection was dropped"));
      destroy(c);
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&c.last_error, alert, nullptr, 0);
      // TLS refuses a missing client certificate itself, before our hook.
      constexpr std::uint8_t kCertificateRequired = 116;
      if (c.server && !c.verify_error && alert == kCertificateRequired) c.verify_error = "no client certificate";
      break;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&c.last_error, liberr, nullptr, 0);
  }
  std::string text = c.verify_error ? *c.verify_error
                                    : fmt::format("the connection failed: {}", ngtcp2_strerror(liberr));
  finish_conn(c, base::Error::typed(ConnectionLost{}, std::move(text)));
  enter_closing(c);
}

void EndpointCore::close_conn(ConnState& c, std::uint64_t code, std::string_view reason) {
  if (c.phase != Phase::handshake && c.phase != Phase::open) return;
  // The close travels in one packet: a longer reason is cut short.
  constexpr std::size_t kMaxReason = 1024;
  const std::string_view sent = reason.substr(0, kMaxReason);
  ngtcp2_connection_close_error_set_application_error(
      &c.last_error, code, reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size());
  finish_conn(c, base::Error::typed(ConnectionLost{.application = true, .code = code,
                                                   .reason = std::string(reason)},
                                    "the connection was closed"));
  enter_closing(c);
}

void EndpointCore::enter_closing(ConnState& c) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(),
                                              &c.last_error, now());
  if (n == NGTCP2_ERR_NOBUF && c.last_error.reasonlen > 0) {
    // No room for the reason (a server may send little before the client's
    // address is validated): the code alone still ends the peer's wait.
    c.last_error.reasonlen = 0;
    n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(),
                                           &c.last_error, now());
  }
  if (n > 0) {
    c.remote = path_remote(ps.path, c.remote);
    c.close_packet.assign(buf.begin(), buf.begin() + n);
    send_raw(c.remote, c.close_packet, c.close_packet.size());
  }
  if (n <= 0) {
    destroy(c);
    return;
  }
  c.phase = Phase::closing;
  end_period(c);
}

// Closing and draining last three probe timeouts; then the state goes.
void EndpointCore::end_period(ConnState& c) {
  c.timer_armed = false;
  c.timer.set(clock.now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.conn)));
  c.forget_stack();
}

void EndpointCore::finish_conn(ConnState& c, base::Error why) {
  if (!c.error) {
    QLOG_DEBUG_F(kLog, (log::Fields{log::field("remote", endpoint_text(c.remote_plain))}),
                 "connection ended: {:#}", why);
    c.error = std::move(why);
  }
  c.ended = true;
  for (auto& [id, s] : c.streams) {
    release_stream_data(c, *s);
    s->readable.notify();
  }
  c.scheduler = {};
  {
    std::lock_guard lock(c.dgram_mutex);
    c.dgram_pending.clear();
    c.dgram_pending_bytes = 0;
    c.dgram_out.clear();
    c.dgram_out_bytes = 0;
    c.dgram_queued = 0;
  }
  c.dgram_room.notify();
  c.events.notify();
}

void EndpointCore::destroy(ConnState& c) {
  if (c.phase == Phase::gone) return;
  if (!c.error) finish_conn(c, base::Error::typed(ConnectionLost{}, "the connection was dropped"));
  c.phase = Phase::gone;
  c.timer.cancel();
  auto keep = c.shared_from_this();
  for (const auto& key : c.cids)
    if (auto it = routes.find(key); it != routes.end() && it->second.get() == &c) routes.erase(it);
  c.cids.clear();
  for (auto& [id, s] : c.streams) s->closed = true;
  c.streams.clear();
  c.stopped_uni.clear();
  c.forget_stack();
  conns.erase(keep);
}

// The stream sends nothing more: its bytes stop counting against the send
// window and it leaves the turn order. The bytes stay until the stack forgets
// the stream, because this version of it may still resend lost pieces of a
// reset stream from them.
void EndpointCore::abandon_send(ConnState& c, StreamState& s) {
  if (!s.tx_abandoned) c.held -= s.tx.held();
  c.small_in_flight -= s.small_in_flight.size();
  s.small_in_flight.clear();
  s.tx_abandoned = true;
  c.scheduler.remove(s.id);
  s.writable.notify();
}

// Only once the stack forgot the stream, or the connection sends no more.
void EndpointCore::release_stream_data(ConnState& c, StreamState& s) {
  abandon_send(c, s);
  s.tx.clear();
}

// The stack leaves the limit on the peer's streams to us. A bidirectional
// stream makes room once the stack forgot it; a unidirectional one once we
// are done with it (dropping the last handle stops reading) and its final
// size is known (its end or reset arrived, or a stop of ours went unanswered
// long enough: see await_final_size), since this version of the stack never
// forgets the peer's unidirectional streams: we close them in the stack then.
// Streams waiting to be accepted keep counting, which bounds that queue.
void EndpointCore::return_stream_credit(ConnState& c, StreamState& s) {
  if (!s.remote || s.queued || s.handles > 0 || s.credited) return;
  if (c.phase != Phase::handshake && c.phase != Phase::open) return;
  const bool bidi = ngtcp2_is_bidi_stream(s.id);
  if (bidi && !s.closed) return;
  if (!bidi && !s.rx_final) return;
  s.credited = true;
  if (bidi) {
    ngtcp2_conn_extend_max_streams_bidi(c.conn, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(c.conn, 1);
    c.streams.erase(s.id);  // callers hold `s`
    // Not from inside the stack's callbacks, which go on using the stream.
    c.finished_uni.push_back(s.id);
  }
  schedule_write(c);
}

// Once we stopped a stream, the stack takes the end that still comes
// without a word to us, and a peer whose end was acknowledged owes no reset
// in answer to the stop: such a stream would count against the peer's limit
// for good. A stop neither answered by a reset nor overtaken by the end
// within three probe timeouts is taken as met: the peer had the time to
// answer, and whatever it still sends on the stream is dropped by the stack
// once we close it there.
void EndpointCore::await_final_size(ConnState& c, std::shared_ptr<StreamState> s) {
  c.stopped_uni.emplace_back(now() + 3 * ngtcp2_conn_get_pto(c.conn), std::move(s));
  arm_timer(c);
}

void EndpointCore::expire_stops(ConnState& c, ngtcp2_tstamp ts) {
  while (!c.stopped_uni.empty() && c.stopped_uni.front().first <= ts) {
    std::shared_ptr<StreamState> s = std::move(c.stopped_uni.front().second);
    c.stopped_uni.pop_front();
    if (s->credited || s->rx_final) continue;
    s->rx_final = true;
    return_stream_credit(c, *s);
  }
}

void EndpointCore::handle_dropped(ConnState& c, StreamState& s) {
  --s.handles;
  return_stream_credit(c, s);
}

void EndpointCore::shutdown() {
  stopped = true;
  auto all = std::vector<std::shared_ptr<ConnState>>(conns.begin(), conns.end());
  for (auto& c : all) {
    close_conn(*c, 0, "");
    destroy(*c);
  }
  for (auto& p : accept_queue)
    if (!p->decided) refuse(*p);
  accept_queue.clear();
  pending.clear();
  accept_ready.notify();
  socket->cancel();
}

}  // namespace quillet::link::quic::detail

#include "tools/relay/server.hpp"

#include <map>
#include <mutex>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/quic/config.hpp"
#include "quillet/link/relay/connect_attempt.hpp"
#include "quillet/link/relay/frame_io.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/lane_header.hpp"
#include "quillet/proto/relay_msg.hpp"
#include "tools/relay/directory.hpp"

namespace quillet::tools::relay {
namespace {

const base::log::Target kLog{"quillet_relay"};

using base::Awaitable;
using base::Result;
using namespace std::chrono_literals;

constexpr auto kHelloWait = 8s;
constexpr auto kLaneHeaderWait = 5s;
// Frames waiting for a peer's control stream. A peer's own answers wait for
// room, which stops reading its requests; a frame from another peer's request
// finding the queue full drops the peer that doesn't read.
constexpr std::size_t kControlQueue = 256;

proto::SocketAddr socket_addr(const quic::udp::endpoint& raw) {
  auto ep = quic::unmapped(raw);
  if (ep.address().is_v4()) return {proto::SocketAddrV4{ep.address().to_v4().to_bytes(), ep.port()}};
  return {proto::SocketAddrV6{ep.address().to_v6().to_bytes(), ep.port()}};
}

proto::IpAddr ip_addr(const quic::udp::endpoint& raw) {
  auto ep = quic::unmapped(raw);
  if (ep.address().is_v4()) return {proto::IpAddr::V4{ep.address().to_v4().to_bytes()}};
  return {proto::IpAddr::V6{ep.address().to_v6().to_bytes()}};
}

Secret16 plain(const proto::RelaySecret& s) {
  Secret16 out;
  std::copy(s.span().begin(), s.span().end(), out.begin());
  return out;
}

proto::RelaySecret wrapped(const Secret16& s) { return proto::RelaySecret(std::span<const std::uint8_t, 16>(s)); }

template <class Msg>
Bytes frame_of(const Msg& msg) {
  Bytes buf;
  proto::encode_frame(buf, msg);
  return buf;
}

}  // namespace

struct Relay::State {
  struct Peer {
    quic::Connection conn;
    base::Sender<Bytes> out;  // frames for its control stream
    quic::udp::endpoint remote;
  };

  explicit State(base::Random& r) : directory(r) {}

  std::mutex mutex;
  Directory directory;              // guarded by mutex
  std::map<ConnId, Peer> peers;     // guarded by mutex
  ConnId next_id = 1;               // guarded by mutex
  std::shared_ptr<quic::Endpoint> endpoint;
  base::GroupSpawner tasks;  // the relay's group: every task below runs in it

  std::optional<Peer> peer(ConnId id) {
    std::lock_guard lock(mutex);
    auto it = peers.find(id);
    if (it == peers.end()) return std::nullopt;
    return it->second;
  }
  void deliver(ConnId to, Bytes frame) {
    auto p = peer(to);
    if (!p || p->out.try_send(std::move(frame)) != base::TrySend::full) return;
    QLOG_WARN(kLog, "dropping a peer that doesn't read its control stream");
    p->conn.close(0, "control stream backlog");
  }
  std::optional<quic::Connection> route(ConnId from, std::uint64_t session_id) {
    std::lock_guard lock(mutex);
    auto to = directory.route(from, session_id);
    if (!to) return std::nullopt;
    auto it = peers.find(*to);
    if (it == peers.end()) return std::nullopt;
    return it->second.conn;
  }
};

namespace {

using State = Relay::State;

// Tasks of one peer, stopped when the peer's own task ends however it ends.
struct PeerTasks {
  std::vector<base::AbortHandle> tasks;
  PeerTasks() = default;
  PeerTasks(const PeerTasks&) = delete;
  PeerTasks& operator=(const PeerTasks&) = delete;
  ~PeerTasks() {
    for (auto& t : tasks) t.abort();
  }
  void add(base::AbortHandle t) {
    std::erase_if(tasks, [](const auto& h) { return h.finished(); });
    tasks.push_back(std::move(t));
  }
};

// Carries one lane to the session's other peer: header first, then the bytes
// as they come, ending (or resetting) the far stream as this one ends.
Awaitable<void> carry_lane(std::shared_ptr<State> s, quic::RecvStream in, ConnId from) {
  proto::LaneHeaderBytes header{};
  auto got = co_await base::with_timeout(base::system_clock(), kLaneHeaderWait, in.read_exact(header));
  if (!got) co_return in.stop(0);
  const std::uint64_t session_id = *proto::session_id_of(header);
  auto target = s->route(from, session_id);
  if (!target) co_return in.stop(0);
  // The session counts this lane while it is carried, however that ends.
  struct OpenLane {
    State& s;
    std::uint64_t session_id;
    ~OpenLane() {
      std::lock_guard lock(s.mutex);
      s.directory.lane_closed(session_id);
    }
  };
  {
    std::lock_guard lock(s->mutex);
    s->directory.lane_opened(session_id);
  }
  OpenLane open_lane{*s, session_id};
  auto out = co_await target->open_uni();
  if (!out) co_return in.stop(0);
  if (!co_await out->write(header)) co_return in.stop(0);
  Bytes buf(64 * 1024);
  for (;;) {
    auto n = co_await in.read(buf);
    if (!n) co_return out->reset(0);
    if (*n == 0) co_return out->finish();
    if (!co_await out->write(std::span(buf).first(*n))) co_return in.stop(0);
  }
}

Awaitable<void> carry_lanes(std::shared_ptr<State> s, quic::Connection conn, ConnId id) {
  PeerTasks lanes;
  for (;;) {
    auto in = co_await conn.accept_uni();
    if (!in) co_return;
    lanes.add(s->tasks.spawn(carry_lane(s, std::move(*in), id), "relay lane"));
  }
}

Awaitable<void> carry_datagrams(std::shared_ptr<State> s, quic::Connection conn, ConnId id) {
  for (;;) {
    auto d = co_await conn.read_datagram();
    if (!d) co_return;
    if (d->size() < proto::kDatagramHeaderSize) continue;
    if (auto target = s->route(id, *proto::session_id_of(*d))) (void)target->send_datagram(*d);
  }
}

Awaitable<void> write_control(quic::SendStream send, base::Receiver<Bytes> frames) {
  while (auto frame = co_await frames.recv()) {
    if (!co_await send.write(*frame)) co_return;
  }
}

using Outgoing = std::vector<std::pair<ConnId, Bytes>>;

// Acts on one request: the frames it sends, or nothing to end the connection.
std::optional<Outgoing> handle_request(State& s, ConnId id, proto::ServerRequest req) {
  Outgoing outgoing;
  bool keep = true;
  {
    std::lock_guard lock(s.mutex);
    auto& dir = s.directory;
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, proto::ServerRequest::Register>) {
            std::optional<Registration> creds;
            if (r.credentials) creds = Registration{r.credentials->code, plain(r.credentials->secret)};
            auto found = dir.register_host(id, creds, r.persistent, r.rekey);
            if (!found) {
              QLOG_WARN(kLog, "every control code is taken, refusing a registration");
              keep = false;
              return;
            }
            const auto& reg = *found;
            outgoing.emplace_back(id, frame_of(proto::ServerMsg{proto::ServerMsg::Registered{reg.code, wrapped(reg.secret)}}));
            for (ConnId waiting : dir.take_waiting(reg.code)) {
              outgoing.emplace_back(waiting, frame_of(proto::ServerMsg{proto::ServerMsg::HostOnline{reg.code}}));
            }
          } else if constexpr (std::is_same_v<R, proto::ServerRequest::Connect>) {
            auto result = dir.connect(id, r.code, base::system_clock().now());
            if (auto* refusal = std::get_if<proto::RelayRefusal>(&result)) {
              outgoing.emplace_back(id, frame_of(proto::ServerMsg{proto::ServerMsg::ConnectResult{
                                            r.req_id, std::nullopt, static_cast<std::uint32_t>(*refusal)}}));
              return;
            }
            auto& grant = std::get<Grant>(result);
            const auto& controller = s.peers.at(id);
            const auto& host = s.peers.at(grant.host);
            auto incoming = frame_of(proto::ServerMsg{proto::ServerMsg::Incoming{
                grant.session_id, proto::Peer{dir.peer_name(id), ip_addr(controller.remote)}, socket_addr(host.remote),
                r.init}});
            auto granted = frame_of(proto::ServerMsg{proto::ServerMsg::ConnectResult{
                r.req_id,
                proto::SessionGrant{grant.session_id, grant.host_name, grant.host_os, wrapped(grant.resume),
                                    socket_addr(controller.remote)},
                std::nullopt}});
            // A long name with a long init would make a frame the peer
            // refuses, ending its connection: the request goes instead.
            if (std::max(incoming.size(), granted.size()) > proto::kFramePrefixSize + proto::kServerFrameLimit) {
              QLOG_WARN(kLog, "dropping a peer whose connect request makes a frame too large to send");
              dir.end_session(grant.session_id);
              keep = false;
              return;
            }
            outgoing.emplace_back(grant.host, std::move(incoming));
            outgoing.emplace_back(id, std::move(granted));
          } else if constexpr (std::is_same_v<R, proto::ServerRequest::Rekey>) {
            auto fresh = dir.rekey(id, plain(r.secret));
            if (!fresh) {
              keep = false;
              return;
            }
            outgoing.emplace_back(id, frame_of(proto::ServerMsg{proto::ServerMsg::Rekeyed{wrapped(*fresh)}}));
          }
        },
        req.value);
  }
  if (!keep) return std::nullopt;
  return outgoing;
}

Awaitable<Result<proto::PeerHello>> read_hello(quic::RecvStream& recv) {
  Bytes buf;
  auto read = co_await base::with_timeout(base::system_clock(), kHelloWait,
                                          link::relay::read_frame(recv, buf, proto::kServerFrameLimit));
  if (!QUILLET_CO_TRY(std::move(read))) co_return base::fail("the peer closed its control stream before its hello");
  auto hello = proto::decode<proto::PeerHello>(buf);
  if (!hello) co_return std::unexpected(proto::to_error(hello.error()));
  co_return *hello;
}

Awaitable<void> serve_peer(std::shared_ptr<State> s, quic::Connection conn) {
  auto ex = co_await base::asio::this_coro::executor;
  auto control = co_await base::with_timeout(base::system_clock(), kHelloWait, conn.accept_bi());
  if (!control) co_return conn.close(0, "no control stream");
  auto hello = co_await read_hello(control->recv);
  if (!hello) {
    QLOG_DEBUG(kLog, "dropping a peer: {:#}", hello.error());
    co_return conn.close(0, "bad hello");
  }
  auto [tx, rx] = base::channel<Bytes>(ex, kControlQueue);
  (void)tx.try_send(frame_of(proto::ServerHello{proto::PROTOCOL_VERSION, std::nullopt}));
  ConnId id;
  {
    std::lock_guard lock(s->mutex);
    id = s->next_id++;
    s->peers.emplace(id, State::Peer{conn, tx, conn.remote_address()});
    s->directory.hello(id, PeerInfo{hello->name, hello->os});
  }
  // However this task ends (the relay closing included), the peer leaves
  // the directory and its connection closes.
  struct Leave {
    State& s;
    ConnId id;
    quic::Connection conn;
    ~Leave() {
      {
        std::lock_guard lock(s.mutex);
        s.directory.disconnected(id);
        s.peers.erase(id);
      }
      conn.close(0, "");
    }
  } leave{*s, id, conn};
  PeerTasks helpers;
  helpers.add(s->tasks.spawn(write_control(std::move(control->send), std::move(rx)), "relay writer"));
  helpers.add(s->tasks.spawn(carry_lanes(s, conn, id), "relay lanes"));
  helpers.add(s->tasks.spawn(carry_datagrams(s, conn, id), "relay datagrams"));

  Bytes body;
  for (;;) {
    auto got = co_await link::relay::read_frame(control->recv, body, proto::kServerFrameLimit);
    if (!got || !*got) break;
    auto req = proto::decode_message<proto::ServerRequest>(body);
    if (!req) {
      QLOG_DEBUG(kLog, "dropping a peer: {:#}", proto::to_error(req.error()));
      break;
    }
    if (std::holds_alternative<proto::Skipped>(*req)) continue;
    auto outgoing = handle_request(*s, id, std::get<proto::ServerRequest>(std::move(*req)));
    if (!outgoing) break;
    bool writer_gone = false;
    for (auto& [to, frame] : *outgoing) {
      if (to != id) {
        s->deliver(to, std::move(frame));
      } else if (!co_await tx.send(std::move(frame))) {
        writer_gone = true;
      }
    }
    if (writer_gone) break;
  }
}

Awaitable<void> accept_peers(std::shared_ptr<State> s) {
  for (;;) {
    auto incoming = co_await s->endpoint->accept();
    if (!incoming) co_return;
    auto serve = [](std::shared_ptr<State> s, quic::Incoming in) -> Awaitable<void> {
      auto conn = co_await in.accept();
      if (conn) co_await serve_peer(std::move(s), std::move(*conn));
    };
    s->tasks.spawn(serve(s, std::move(*incoming)), "relay peer");
  }
}

}  // namespace

base::Result<std::unique_ptr<Relay>> Relay::start(base::Executor ex, quic::udp::endpoint listen,
                                                  quic::Identity identity, base::Random& random) {
  auto bound = QUILLET_TRY(quic::bind_udp_socket(listen, listen.address().is_v6()), "can't listen on {}",
                           quic::endpoint_text(listen));
  auto endpoint = QUILLET_TRY(quic::Endpoint::create(ex, std::make_shared<quic::UdpSocket>(ex, bound)));
  quic::ServerConfig config;
  config.transport.max_remote_bidi_streams = 1;  // the control stream
  config.transport.keep_alive = std::chrono::milliseconds(0);
  config.alpn = std::string(link::relay::kRelayAlpn);
  config.identity = std::move(identity);
  QUILLET_TRY(endpoint->set_server_config(std::move(config)));

  std::unique_ptr<Relay> relay(new Relay(ex));
  relay->state_ = std::make_shared<State>(random);
  relay->state_->endpoint = endpoint;
  relay->state_->tasks = relay->tasks_.spawner();
  relay->local_ = QUILLET_TRY(endpoint->local_endpoint());
  relay->tasks_.spawn(accept_peers(relay->state_), "relay accept");
  return relay;
}

Relay::~Relay() = default;

}  // namespace quillet::tools::relay

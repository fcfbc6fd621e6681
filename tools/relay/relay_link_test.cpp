// The relay server and the link's connection procedure against each other
// over loopback, and the procedure against misbehaving servers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "quillet/base/bytes.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/controller/server_messages.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/link/relay/server_link.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/lane_header.hpp"
#include "quillet/proto/problem.hpp"
#include "quillet/app/config/test_support.hpp"
#include "tools/relay/directory.hpp"
#include "tools/relay/server.hpp"

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;
using base::Awaitable;
using link::relay::ConnectContext;
using link::relay::RelayConnection;
using link::relay::RelayServer;
using proto::Problem;

// Port 0 lets the operating system pick a free port, so that runs side by side don't collide;
// whoever binds with it has to read the real port back from the socket or endpoint.
quic::udp::endpoint loopback(unsigned short port = 0) {
  return quic::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// Copies the encoded header into a growable buffer, so that a test can append a body to it or
// compare it with what a receiver read.
Bytes lane_header(std::uint64_t sid, proto::LaneKind kind) {
  const auto h = proto::encode_lane_header(sid, kind);
  return Bytes(h.begin(), h.end());
}

// Relay, peers and test body share one io_context, which moves only while the test thread runs or
// polls it, mostly inside run(). Between two run() calls everything stands still, so a test can
// change options, clock or relay there.
class RelayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RelayOptions options;
    // These tests ask many times in a row; the limits have tests of their own.
    options.limits.connects_per_connection = {1000, 1000};
    options.limits.new_sessions_per_host = {1000, 1000};
    options.limits.new_sessions_per_host_network = {1000, 1000};
    restart(options);
  }
  // A relay with these options in place of the running one.
  void restart(RelayOptions options) {
    // Closing is a coroutine and needs the io_context, hence run(). SetUp's first call finds no
    // relay and skips it. The new relay gets another certificate and binds port 0 again, so
    // descriptions made by server() before a restart must not be used after it.
    if (relay) run([&]() -> Awaitable<void> { co_await relay->close(); });
    relay.reset();  // its directory's file free for the next
    auto cert = quic::make_self_signed_certificate("quillet-relay").value();
    fingerprint = cert.fingerprint;
    relay = Relay::start(io.get_executor(), loopback(), cert.identity(), options).value();
  }
  // A test that closed its relay itself has also reset the pointer, and is passed over here. A
  // relay left running is closed while the io_context and the clock still exist.
  void TearDown() override {
    if (relay) run([&]() -> Awaitable<void> { co_await relay->close(); });
  }

  // An empty `text` stands for the running relay's address, looked up at the time of the call.
  // Tests that aim at another server pass that server's text instead.
  RelayServer server(link::relay::ServerPin pin, std::string text = {}) const {
    if (text.empty()) text = quic::endpoint_text(relay->local_endpoint());
    return RelayServer{text, "desk", "TestOS", std::move(pin)};
  }
  link::relay::ServerPin pinned() const { return link::relay::FixedPin{fingerprint}; }

  // Runs `body` to its end on the test's io_context, within `limit` of real time.
  template <class F>
  void run(F body, std::chrono::seconds limit = 20s) {
    // Set only after the body has returned, so a body that hangs, or leaves by an exception, shows
    // up as unfinished.
    bool done = false;
    auto task = base::spawn(io.get_executor(), [&]() -> Awaitable<void> {
      co_await body();
      done = true;
    });
    // The limit counts real time and not the manual clock's, so a body that waits on a manual
    // clock nobody advances still ends in a failure instead of a hang.
    for (auto until = std::chrono::steady_clock::now() + limit; !done && std::chrono::steady_clock::now() < until;) {
      io.run_for(10ms);
    }
    // ASSERT returns from run() alone: after a timeout the calling test carries on with its next
    // statement, and the task handle dropped here stops the body.
    ASSERT_TRUE(done) << "the test body did not finish";
  }

  // Advances the manual clock by `step` whenever someone sleeps on it.
  Awaitable<void> keep_advancing(base::ManualClock& clock, base::Duration step) {
    // A real timer, so that between two steps the io_context gets to the network work of the task
    // under test.
    boost::asio::steady_timer tick(co_await base::asio::this_coro::executor);
    // Has no end of its own: callers spawn it and hold the handle as a local of the body, so it
    // stops when the body does.
    for (;;) {
      tick.expires_after(5ms);
      co_await tick.async_wait(base::asio::use_awaitable);
      // With no sleeper the time stays put. One step per tick also bounds the overshoot: a sleeper
      // due after 8s with 1s steps wakes before the clock has passed 9s.
      if (clock.sleepers() > 0) clock.advance(step);
    }
  }

  // Takes the next frame off the control stream, whatever it is, so messages must be read in the
  // order the relay sends them. A read can fail as an error or as a stream that ended, hence the
  // two checks on `got`.
  static Awaitable<proto::ServerMsg> next_msg(RelayConnection& c) {
    Bytes body;
    auto got = co_await link::relay::read_frame(c.control_recv, body, proto::kServerFrameLimit);
    EXPECT_TRUE(got && *got);
    auto msg = proto::decode_server_msg(body);
    EXPECT_TRUE(msg);
    co_return std::get<proto::ServerMsg>(std::move(*msg));
  }

  // Declared first and so destroyed last: the relay below was started on its executor.
  boost::asio::io_context io;
  // Outlives every task of a test (a dropped task stops a little later).
  base::ManualClock clock;
  // Null before SetUp's restart() and after a test has closed and reset it; TearDown and restart()
  // both check for that.
  std::unique_ptr<Relay> relay;
  // Belongs to the certificate of the relay now running; restart() replaces it, and pinned()
  // copies it at the time of the call.
  link::relay::Fingerprint fingerprint;
};

// One host and one controller go through a whole session: register, connect by code, a lane and a
// datagram in each direction, then a refused code. The host registers first because the controller
// needs the code from its answer.
TEST_F(RelayLinkTest, HostRegistersControllerConnectsAndLanesAndDatagramsPassBothWays) {
  run([&]() -> Awaitable<void> {
    // No credentials are named, so the relay chooses the code itself.
    proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, true, false}};
    const auto relay_server = server(pinned());
    auto host = co_await link::relay::connect_relay(relay_server, proto::PeerRole::Host, reg);
    // EXPECT and not ASSERT in these bodies: ASSERT expands to a plain return, which a coroutine
    // can't contain. After a failed check the body therefore goes on.
    EXPECT_TRUE(host) << host.error().chain_text();
    EXPECT_EQ(host->hello.version, 10);
    EXPECT_EQ(host->fingerprint, fingerprint);
    auto registered = std::get<proto::ServerMsg::Registered>((co_await next_msg(*host)).value);
    // The code has six digits. The arithmetic for an unknown code further down relies on these
    // bounds when it wraps from 999999 to 100000.
    EXPECT_GE(registered.code, 100000u);
    EXPECT_LE(registered.code, 999999u);

    auto ctl = co_await link::relay::connect_relay(relay_server, proto::PeerRole::Controller, std::nullopt);
    EXPECT_TRUE(ctl);
    proto::ServerRequest connect{proto::ServerRequest::Connect{7, registered.code, std::nullopt, Bytes{1, 2, 3}}};
    EXPECT_TRUE(co_await link::relay::write_frame(ctl->control_send, connect));
    // The grant and the host's notice travel on two connections, so it doesn't matter which
    // arrives first; each is read from its own control stream.
    auto incoming = std::get<proto::ServerMsg::Incoming>((co_await next_msg(*host)).value);
    auto result = std::get<proto::ServerMsg::ConnectResult>((co_await next_msg(*ctl)).value);
    EXPECT_EQ(result.req_id, 7u);
    EXPECT_TRUE(result.grant);
    const auto sid = result.grant->session_id;
    EXPECT_EQ(incoming.session_id, sid) << "both peers know the session by one id";
    EXPECT_EQ(incoming.init, (Bytes{1, 2, 3}));
    EXPECT_EQ(result.grant->host_name, "desk");
    EXPECT_EQ(incoming.peer.name, "desk");

    // A lane each way, header rewritten for the receiver, body untouched.
    auto send_lane = [&](RelayConnection& from, proto::LaneKind kind, std::string body) -> Awaitable<void> {
      // Header and body leave in one write: the buffer grows by the body's size and the body is
      // copied into the new tail. finish() is what lets read_to_end() on the other side return.
      auto out = co_await from.connection.open_uni();
      EXPECT_TRUE(out);
      auto bytes = lane_header(sid, kind);
      bytes.resize(bytes.size() + body.size());
      std::ranges::copy(body, bytes.end() - static_cast<std::ptrdiff_t>(body.size()));
      EXPECT_TRUE(co_await out->write(bytes));
      out->finish();
    };
    auto receive_lane = [&](RelayConnection& at) -> Awaitable<Bytes> {
      auto in = co_await at.connection.accept_uni();
      EXPECT_TRUE(in);
      // The argument caps what is read at 1 MiB, far above the few bytes these lanes carry.
      auto all = co_await in->read_to_end(1 << 20);
      EXPECT_TRUE(all);
      co_return *all;
    };
    co_await send_lane(*ctl, proto::LaneKind::control(), "from controller");
    auto at_host = co_await receive_lane(*host);
    auto want = lane_header(sid, proto::LaneKind::control());
    want.insert(want.end(), {'f', 'r', 'o', 'm', ' ', 'c', 'o', 'n', 't', 'r', 'o', 'l', 'l', 'e', 'r'});
    EXPECT_EQ(at_host, want);
    co_await send_lane(*host, proto::LaneKind::video(0), "video");
    auto at_ctl = co_await receive_lane(*ctl);
    // The header takes up the first 9 bytes. The equality also fails if the encoded header has any
    // other length.
    EXPECT_EQ(Bytes(at_ctl.begin(), at_ctl.begin() + 9), lane_header(sid, proto::LaneKind::video(0)));

    // The session id fills bytes 0 to 7 in little-endian order, byte 8 holds the kind, and 0xAB
    // follows the header as a payload of one byte. The same bytes serve both directions because
    // both peers use the same session id.
    Bytes datagram(proto::kDatagramHeaderSize);
    base::store_le(datagram.data(), sid);
    datagram[8] = 1;  // a control datagram
    datagram.push_back(0xAB);
    EXPECT_TRUE(ctl->connection.send_datagram(datagram));
    auto got = co_await host->connection.read_datagram();
    EXPECT_TRUE(got);
    EXPECT_EQ(*got, datagram);
    EXPECT_TRUE(host->connection.send_datagram(datagram));
    EXPECT_EQ((co_await ctl->connection.read_datagram()).value(), datagram);

    // Unknown codes are refused with their reason.
    proto::ServerRequest unknown{proto::ServerRequest::Connect{8, registered.code == 999999 ? 100000 : registered.code + 1,
                                                               std::nullopt, Bytes{}}};
    // The code asked for is the neighbour of the only registered one: 123456 gives 123457, and
    // 999999 gives 100000, so it stays in range and belongs to nobody.
    EXPECT_TRUE(co_await link::relay::write_frame(ctl->control_send, unknown));
    auto refused = std::get<proto::ServerMsg::ConnectResult>((co_await next_msg(*ctl)).value);
    EXPECT_FALSE(refused.grant);
    // Reason 0 is the relay's answer for a code that no host holds.
    EXPECT_EQ(refused.reason, 0u);
  });
}

// The loop asks for two sessions more than a host may have at once. If ended sessions kept their
// place, the first request past the default limit would be refused.
TEST_F(RelayLinkTest, SessionsWhoseLanesEndedMakeRoomOnAFullHost) {
  run([&]() -> Awaitable<void> {
    proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, false, false}};
    const auto relay_server = server(pinned());
    auto host = co_await link::relay::connect_relay(relay_server, proto::PeerRole::Host, reg);
    auto ctl = co_await link::relay::connect_relay(relay_server, proto::PeerRole::Controller, std::nullopt);
    EXPECT_TRUE(host && ctl);
    const auto code = std::get<proto::ServerMsg::Registered>((co_await next_msg(*host)).value).code;
    // One controller connection, one session after another, each ending
    // with its lane: the host is never busy.
    for (std::uint32_t req = 1; req <= Limits{}.sessions_per_host + 2; ++req) {
      proto::ServerRequest connect{proto::ServerRequest::Connect{req, code, std::nullopt, Bytes{1}}};
      EXPECT_TRUE(co_await link::relay::write_frame(ctl->control_send, connect));
      auto result = std::get<proto::ServerMsg::ConnectResult>((co_await next_msg(*ctl)).value);
      EXPECT_TRUE(result.grant) << "session " << req << " refused with reason " << result.reason.value_or(99);
      // Without a grant there is no session id to open a lane with and no Incoming to read; going
      // on would wait for messages that never come.
      if (!result.grant) co_return;
      (void)co_await next_msg(*host);  // Incoming
      auto out = co_await ctl->connection.open_uni();
      EXPECT_TRUE(out);
      auto bytes = lane_header(result.grant->session_id, proto::LaneKind::control());
      EXPECT_TRUE(co_await out->write(bytes));
      out->finish();
      // The host reads the lane to its end before the next request goes out, so by then both
      // directions of use are over and only the relay's own bookkeeping can keep the host busy.
      auto in = co_await host->connection.accept_uni();
      EXPECT_TRUE(in);
      EXPECT_EQ((co_await in->read_to_end(64)).value(), bytes);
    }
  });
}

// The relay copies the controller's name from its hello and the init bytes from its request into
// one message for the host. The test makes that message too large and checks who pays for it.
TEST_F(RelayLinkTest, AConnectThatMakesAnOversizedIncomingDropsTheControllerNotTheHost) {
  run([&]() -> Awaitable<void> {
    proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, false, false}};
    const auto relay_server = server(pinned());
    auto host = co_await link::relay::connect_relay(relay_server, proto::PeerRole::Host, reg);
    EXPECT_TRUE(host);
    const auto code = std::get<proto::ServerMsg::Registered>((co_await next_msg(*host)).value).code;

    // Each frame fits, but the name and the init together don't.
    auto long_named = server(pinned());
    // 40000 bytes of name here and 30000 bytes of init below come to 70000 bytes in the Incoming,
    // before its other fields are counted.
    long_named.host_name = std::string(40000, 'n');
    auto hostile = co_await link::relay::connect_relay(long_named, proto::PeerRole::Controller, std::nullopt);
    EXPECT_TRUE(hostile);
    proto::ServerRequest big{proto::ServerRequest::Connect{1, code, std::nullopt, Bytes(30000, 7)}};
    EXPECT_TRUE(co_await link::relay::write_frame(hostile->control_send, big));
    Bytes body;
    auto answer = co_await link::relay::read_frame(hostile->control_recv, body, proto::kServerFrameLimit);
    // An error and an ended stream both count as dropped; only a complete frame would fail the
    // check.
    EXPECT_FALSE(answer && *answer) << "the relay drops the request's connection";

    // A second, ordinary controller shows that the host's registration survived: its connect needs
    // the same code to be still in service.
    auto ctl = co_await link::relay::connect_relay(relay_server, proto::PeerRole::Controller, std::nullopt);
    EXPECT_TRUE(ctl);
    proto::ServerRequest fine{proto::ServerRequest::Connect{2, code, std::nullopt, Bytes{1}}};
    EXPECT_TRUE(co_await link::relay::write_frame(ctl->control_send, fine));
    EXPECT_TRUE(std::get<proto::ServerMsg::ConnectResult>((co_await next_msg(*ctl)).value).grant);
    // Reading one whole frame shows that the host's control stream is open and still in step. The
    // content isn't compared.
    Bytes incoming;
    auto got = co_await link::relay::read_frame(host->control_recv, incoming, proto::kServerFrameLimit);
    EXPECT_TRUE(got && *got) << "the host keeps its connection: " << (got ? "" : got.error().chain_text());
  });
}

// Three connects to the same relay: a fixed pin that differs, an empty store that learns the
// certificate, and a store that already holds another fingerprint for this address.
TEST_F(RelayLinkTest, PinsAndTrustOnFirstUse) {
  run([&]() -> Awaitable<void> {
    auto wrong = fingerprint;
    // One flipped bit makes a fingerprint of the right size that must still be refused.
    wrong[0] ^= 1;
    // Arguments are named before co_await: g++ 12 destroys some temporaries
    // of a co_await expression twice.
    const auto wrong_pin = server(link::relay::FixedPin{wrong});
    auto refused = co_await link::relay::connect_relay(wrong_pin, proto::PeerRole::Controller, std::nullopt);
    EXPECT_FALSE(refused);
    EXPECT_EQ(Problem::from_error(refused.error()), Problem::of(Problem::Kind::CertMismatch));

    auto store = std::make_shared<link::relay::PinStore>();
    const auto first_use = server(link::relay::TrustOnFirstUse{store});
    auto first = co_await link::relay::connect_relay(first_use, proto::PeerRole::Controller, std::nullopt);
    EXPECT_TRUE(first);
    const auto text = quic::endpoint_text(relay->local_endpoint());
    // The store is keyed by the server's text, so the lookup must use the same string that
    // server() puts into the description.
    const auto remembered = store->trusted(text);
    EXPECT_EQ(remembered, fingerprint);

    auto changed = std::make_shared<link::relay::PinStore>();
    // With a different fingerprint stored under this address, the relay's real certificate looks
    // like one that changed since the first use.
    changed->remember(text, wrong);
    const auto changed_use = server(link::relay::TrustOnFirstUse{changed});
    auto later = co_await link::relay::connect_relay(changed_use, proto::PeerRole::Controller, std::nullopt);
    EXPECT_FALSE(later);
    EXPECT_EQ(Problem::from_error(later.error()), Problem::of(Problem::Kind::CertMismatch));
    const auto kept = changed->trusted(text);
    EXPECT_EQ(kept, wrong) << "a refused certificate is not remembered";
  });
}

TEST_F(RelayLinkTest, UnreachableServersFailWithinTheirDeadlines) {
  // Nothing answers on this port: the procedure's own deadline ends it.
  auto silent = quic::bind_udp_socket(loopback(), false).value();
  auto silent_port = quic::UdpSocket(io.get_executor(), silent).local_endpoint().value().port();
  run([&]() -> Awaitable<void> {
    // The deadline is kept on the manual clock. Without this task nothing would move that clock,
    // and the connect would hang until run() gives up.
    auto ticker = base::spawn(co_await base::asio::this_coro::executor, keep_advancing(clock, 1s));
    ConnectContext ctx{clock};
    auto text = fmt::format("127.0.0.1:{}", silent_port);
    const auto unreachable = server(pinned(), text);
    const auto started = clock.now();
    auto r = co_await link::relay::connect_relay(unreachable, proto::PeerRole::Controller, std::nullopt, ctx);
    EXPECT_FALSE(r);
    EXPECT_EQ(Problem::from_error(r.error()), Problem::server_unreachable("timed out connecting to " + text));
    // The lower bound shows that the full 8s were waited; the upper one leaves room for a single
    // 1s step of the ticker.
    EXPECT_GE(clock.now() - started, 8s);
    EXPECT_LE(clock.now() - started, 9s) << "the procedure ends at its deadline";

    // A text without a port already fails at resolving, and the problem's detail must name the
    // text as it was given.
    const auto portless = server(pinned(), "localhost");
    auto no_port = co_await link::relay::connect_relay(portless, proto::PeerRole::Controller, std::nullopt, ctx);
    EXPECT_FALSE(no_port);
    auto p = Problem::from_error(no_port.error());
    EXPECT_EQ(p.kind, Problem::Kind::ServerUnreachable);
    EXPECT_TRUE(p.detail.starts_with("can't resolve localhost")) << p.detail;
  });
}

// Drops the connect at twenty slightly different moments. Nobody advances the clock, so neither
// the stagger nor the deadline can end the attempt first.
TEST_F(RelayLinkTest, DroppingAConnectWhileItRacesReleasesEverything) {
  auto silent = quic::bind_udp_socket(loopback(), false).value();
  auto silent_port = quic::UdpSocket(io.get_executor(), silent).local_endpoint().value().port();
  const auto unreachable = server(pinned(), fmt::format("127.0.0.1:{}", silent_port));
  for (int round = 0; round < 20; ++round) {
    bool finished = false;
    auto task = base::spawn(io.get_executor(), [&]() -> Awaitable<void> {
      auto r = co_await link::relay::connect_relay(unreachable, proto::PeerRole::Controller, std::nullopt,
                                                   ConnectContext{clock});
      finished = true;
    });
    // Into the race: the stagger and deadline timers sleep on the clock.
    for (auto until = std::chrono::steady_clock::now() + 5s;
         clock.sleepers() == 0 && std::chrono::steady_clock::now() < until;) {
      io.run_for(1ms);
    }
    // Makes sure the attempt got as far as its timers; otherwise the drop below would hit a task
    // that had barely begun. ASSERT works here since this is the test function itself and not a
    // coroutine.
    ASSERT_GT(clock.sleepers(), 0u);
    // Moves the point of the drop: round 0 drops right away, round 19 after up to 19 more handlers
    // have run.
    for (int i = 0; i < round; ++i) io.poll_one();
    // Assigning an empty handle gives up the running task, which is the drop being tested.
    task = base::TaskHandle{};
    // A dropped task stops a little later, and these polls give it the time. It refers to
    // `finished`, which ends with the round, and the next round's wait starts properly only once
    // the clock has no sleepers left.
    for (int i = 0; i < 50; ++i) io.poll();
    EXPECT_FALSE(finished);
  }
}

// A QUIC server that takes the hello and answers with `reply` (or nothing).
class FakeServer {
 public:
  // `finish`: the control stream ends after the reply.
  FakeServer(boost::asio::io_context& io, std::optional<Bytes> reply, bool finish = false)
      : reply_(std::move(reply)), finish_(finish) {
    // The fake has a certificate of its own, so clients must pin this fingerprint, or trust on
    // first use, and not the fixture's.
    auto cert = quic::make_self_signed_certificate("fake").value();
    fingerprint = cert.fingerprint;
    auto bound = quic::bind_udp_socket(loopback(), false).value();
    endpoint_ = quic::Endpoint::create(io.get_executor(), std::make_shared<quic::UdpSocket>(io.get_executor(), bound))
                    .value();
    quic::ServerConfig config;
    // One stream is enough: the client opens a single bidirectional stream for control, and
    // serve() accepts one.
    config.transport.max_remote_bidi_streams = 1;
    // Has to be the protocol name the link's client offers, or the TLS handshake fails before any
    // of the replies matter.
    config.alpn = std::string(link::relay::kRelayAlpn);
    config.identity = cert.identity();
    EXPECT_TRUE(endpoint_->set_server_config(std::move(config)));
    // Spawned last, when every member that serve() uses has been set up.
    task_ = base::spawn(io.get_executor(), serve());
  }
  std::string text() const { return quic::endpoint_text(endpoint_->local_endpoint().value()); }
  link::relay::Fingerprint fingerprint;

 private:
  // Serves one connection and one stream. A step that fails ends it quietly, since the tests judge
  // what the client reports.
  Awaitable<void> serve() {
    auto in = co_await endpoint_->accept();
    if (!in) co_return;
    auto conn = co_await in->accept();
    if (!conn) co_return;
    conn_ = *conn;
    auto bi = co_await conn_.accept_bi();
    if (!bi) co_return;
    Bytes hello;
    (void)co_await link::relay::read_frame(bi->recv, hello, 65536);
    // Without a reply nothing is written, and the client sees either silence or, with `finish_`, a
    // stream that ends at once.
    if (reply_) (void)co_await bi->send.write(*reply_);
    if (finish_) bi->send.finish();
    // Kept in a member, like the connection, so that the stream lasts as long as the server object
    // and isn't tied to this coroutine's locals.
    stream_ = std::move(bi->send);
    // Real time, and longer than the 20s that run() allows by default, so the server outstays the
    // client. The manual clock's ticker can't shorten it.
    co_await base::system_clock().sleep_for(30s);
  }
  std::optional<Bytes> reply_;
  bool finish_;
  std::shared_ptr<quic::Endpoint> endpoint_;
  quic::Connection conn_;
  quic::SendStream stream_;
  // Declared last and so destroyed first: the task is given up before the stream, connection and
  // endpoint it works with.
  base::TaskHandle task_;
};

TEST_F(RelayLinkTest, MisbehavingServersGiveTheirProblems) {
  // A well-formed hello that differs from the accepted one only in its version, 11 where the
  // client speaks 10.
  auto version_11 = [] {
    Bytes b;
    proto::encode_frame(b, proto::ServerHello{11, std::nullopt});
    return b;
  }();
  // A frame is a 4-byte little-endian length and then its body. The length 3 is right here, so the
  // failure comes from decoding the body.
  Bytes garbage{3, 0, 0, 0, 0xFF, 0x01, 0x02};
  // Read as little-endian this is 0x00011170, or 65536 + 4464 = 70000. No body follows, so the
  // client has to refuse on the length alone.
  Bytes huge{0x70, 0x11, 0x01, 0x00};  // 70000 bytes announced
  // `reply` goes out as it stands, and nullopt sends nothing. `finish` then decides between a
  // server that hangs up and one that stays silent.
  struct Case {
    const char* name;
    std::optional<Bytes> reply;
    std::function<void(const Problem&)> check;
    bool finish = false;
  };
  // The two cut-off cases stop at different depths: one sends 2 of the 4 length bytes, the other a
  // whole length of 5 with a single body byte. Their problems differ because the reader fails in
  // different steps.
  const Case cases[] = {
      {"newer protocol", version_11, [](const Problem& p) { EXPECT_EQ(p, Problem::incompatible(11, 10)); }},
      {"closed before answering", std::nullopt,
       [](const Problem& p) {
         EXPECT_EQ(p, Problem::server_unreachable("the server closed the connection during the handshake"));
       },
       true},
      {"closed inside a length", Bytes{5, 0},
       [](const Problem& p) { EXPECT_TRUE(p.detail.starts_with("io: unexpected end of stream")) << p.detail; }, true},
      {"closed inside a frame", Bytes{5, 0, 0, 0, 0x82},
       [](const Problem& p) { EXPECT_TRUE(p.detail.starts_with("io: early eof")) << p.detail; }, true},
      {"silent", std::nullopt,
       [](const Problem& p) { EXPECT_EQ(p, Problem::server_unreachable("server handshake timed out")); }},
      {"garbage", garbage,
       [](const Problem& p) {
         EXPECT_EQ(p.kind, Problem::Kind::ServerUnreachable);
         // Only the start is compared, since the rest is the decoder's own wording.
         EXPECT_TRUE(p.detail.starts_with("unexpected answer from the server: ")) << p.detail;
       }},
      {"too large", huge,
       [](const Problem& p) { EXPECT_EQ(p, Problem::server_unreachable("message too large: 70000 bytes")); }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to each failure message; the checks themselves are shared by all cases.
    SCOPED_TRACE(c.name);
    FakeServer fake(io, c.reply, c.finish);
    run([&]() -> Awaitable<void> {
      // The silent case ends only through the handshake timeout, which is kept on the manual
      // clock.
      auto ticker = base::spawn(co_await base::asio::this_coro::executor, keep_advancing(clock, 1s));
      // A new store for each case, so that trust won in one can't show up in another.
      auto store = std::make_shared<link::relay::PinStore>();
      const auto described = server(link::relay::TrustOnFirstUse{store}, fake.text());
      auto r = co_await link::relay::connect_relay(described, proto::PeerRole::Controller, std::nullopt,
                                                   ConnectContext{clock});
      EXPECT_FALSE(r);
      // Guarded because EXPECT doesn't stop the body, and a result that succeeded has no error to
      // look at.
      if (!r) c.check(Problem::from_error(r.error()));
      // Only a server that answered the hello is trusted, even one of
      // another protocol version.
      const bool answered = c.reply == version_11;
      // In the newer-protocol case the connect fails and the fingerprint is stored all the same;
      // in the others the store must stay empty. A missing reply compares unequal to version_11,
      // so it counts as unanswered.
      EXPECT_EQ(store->trusted(fake.text()).has_value(), answered);
      if (answered) {
        EXPECT_EQ(store->trusted(fake.text()), fake.fingerprint);
      }
    });
  }
}

// The fake sends everything in one go: a valid hello, a message of an unknown kind, HostOnline,
// then garbage. The loop must pass over the second, deliver the third and stop at the fourth. The
// stream is not finished, so only the garbage can end the loop.
TEST_F(RelayLinkTest, ControllerLoopSkipsNewerMessagesAndEndsOnGarbage) {
  Bytes reply;
  proto::encode_frame(reply, proto::ServerHello{10, std::nullopt});
  const Bytes newer{3, 0, 0, 0, 0x82, 0x09, 0x80};  // variant 9: from a newer server
  reply.insert(reply.end(), newer.begin(), newer.end());
  proto::encode_frame(reply, proto::ServerMsg{proto::ServerMsg::HostOnline{123456}});
  const Bytes garbage{3, 0, 0, 0, 0xFF, 0x01, 0x02};
  reply.insert(reply.end(), garbage.begin(), garbage.end());
  FakeServer fake(io, reply);
  auto controller =
      std::make_shared<link::relay::ControllerLink>(server(link::relay::FixedPin{fake.fingerprint}, fake.text()), nullptr);
  std::vector<std::uint32_t> online;
  controller->on_host_online = [&](std::uint32_t code) { online.push_back(code); };
  run([&]() -> Awaitable<void> {
    // Makes one connection and returns how its loop ended, where run_server_link() in the tests
    // below goes on to try again.
    auto r = co_await link::relay::connect_server(controller, link::controller::server_loop());
    EXPECT_FALSE(r) << "garbage is an error, not a clean end";
    if (!r) {
      // A decoding failure in the loop comes back as a plain error with no Problem inside, so the
      // test looks for its text in the chain.
      EXPECT_FALSE(r.error().has<Problem>());
      EXPECT_NE(r.error().chain_text().find("decode"), std::string::npos) << r.error().chain_text();
    }
  });
  // Exactly one call with this code: the unknown message caused none, and the message after it
  // wasn't lost.
  EXPECT_EQ(online, std::vector<std::uint32_t>{123456});
}

// Follows a controller link from connecting to the loss of its server. The statuses are collected
// while the body runs and checked after it, when the link's task has ended and can add no more.
TEST_F(RelayLinkTest, ControllerLinkPublishesAndAnswersConnectCalls) {
  std::vector<link::relay::ServerStatus> statuses;
  auto controller =
      std::make_shared<link::relay::ControllerLink>(server(pinned()), [&](const auto& s) { statuses.push_back(s); });
  // Lives outside the body because the link runs beside it; the body closes the group before it
  // returns.
  base::TaskGroup link_tasks(io.get_executor());
  run([&]() -> Awaitable<void> {
    proto::ServerRequest reg{proto::ServerRequest::Register{std::nullopt, false, false}};
    const auto relay_server = server(pinned());
    auto host = co_await link::relay::connect_relay(relay_server, proto::PeerRole::Host, reg);
    EXPECT_TRUE(host);
    auto registered = std::get<proto::ServerMsg::Registered>((co_await next_msg(*host)).value);

    // Returns at once, with the link still connecting, which is why the loop below waits for
    // published().
    link_tasks.spawn(link::relay::run_server_link(controller, link::controller::server_loop()));
    boost::asio::steady_timer wait(co_await base::asio::this_coro::executor);
    while (!controller->published()) {
      wait.expires_after(5ms);
      co_await wait.async_wait(base::asio::use_awaitable);
    }
    const Bytes init{9};
    // The link matches the relay's ConnectResult to this call, so no message is read by hand here.
    // The host's Incoming stays unread, which the answer doesn't depend on.
    auto grant = co_await controller->connect(registered.code, std::nullopt, init);
    EXPECT_TRUE(grant) << grant.error().chain_text();
    const std::uint32_t other = registered.code == 999999 ? 100000 : registered.code + 1;
    auto unknown = co_await controller->connect(other, std::nullopt, init);
    EXPECT_FALSE(unknown);
    const auto problem = Problem::from_error(unknown.error());
    // The link turns the relay's numeric reason into a Problem of its own for the caller.
    EXPECT_EQ(problem, Problem::of(Problem::Kind::CodeNotFound));

    co_await relay->close();  // the server goes away
    relay.reset();
    // The link learns of the loss some time after the relay has closed, so the test waits for the
    // status. It can't find the list empty, as connecting and connected were reported before.
    while (statuses.back().kind != link::relay::ServerStatus::Kind::disconnected) {
      wait.expires_after(5ms);
      co_await wait.async_wait(base::asio::use_awaitable);
    }
    // Ends the link's retries. Otherwise a new attempt could report another status after the one
    // the checks below expect at the end.
    co_await link_tasks.close();
  });
  // Must hold before the list is indexed; ASSERT leaves the test here instead of reading past its
  // end.
  ASSERT_GE(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].kind, link::relay::ServerStatus::Kind::connecting);
  EXPECT_EQ(statuses[1].kind, link::relay::ServerStatus::Kind::connected);
  // Losing a server that had been connected is a different problem from never reaching one, which
  // is ServerUnreachable.
  EXPECT_EQ(statuses.back().problem->kind, Problem::Kind::ServerLost);
  EXPECT_FALSE(controller->published());
}

// Needs no relay. The address has no port, so each attempt fails without touching the network and
// the time between attempts is purely the link's backoff.
TEST(ServerLinkBackoffRun, WaitsGrowUnderTheManualClock) {
  boost::asio::io_context io;
  base::ManualClock clock;
  // The fixed seed gives the same jitter in every run.
  base::SeededRandom random(3);
  std::vector<link::relay::ServerStatus> statuses;
  auto controller = std::make_shared<link::relay::ControllerLink>(
      RelayServer{"no-port-here", "desk", "TestOS", link::relay::FixedPin{}},
      [&](const auto& s) { statuses.push_back(s); });
  base::TaskGroup tasks(io.get_executor());
  tasks.spawn(link::relay::run_server_link(controller, link::controller::server_loop(), ConnectContext{clock, random}));
  io.poll();
  // The first poll already runs a whole attempt: one status for connecting and one for its
  // failure.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].problem->kind, Problem::Kind::ServerUnreachable);
  // The wait doubles from 500ms to 8s and then stays at 10s; the last entry is there to show that
  // the cap holds.
  const base::Duration bases[] = {500ms, 1s, 2s, 4s, 8s, 10s, 10s};
  for (auto base : bases) {
    const auto before = statuses.size();
    base::Duration waited{};
    // A new status marks the end of the wait. The 20s are manual time and lie above the longest
    // wait allowed, 12.51s, so a link that stopped retrying fails the checks instead of looping
    // forever.
    while (statuses.size() == before && waited < 20s) {
      clock.advance(10ms);
      waited += 10ms;
      io.poll();
    }
    EXPECT_GE(waited, base);
    // Jitter may add up to a quarter of the base, and the 10ms step may overshoot once. For the 2s
    // base that allows 2s to 2.51s.
    EXPECT_LE(waited, base + base / 4 + 10ms);
  }
  bool closed = false;
  auto closing = base::spawn(io.get_executor(), [&]() -> Awaitable<void> {
    co_await tasks.close();
    closed = true;
  });
  // The clock isn't advanced any more, so closing has to cut short the link's current sleep
  // instead of waiting for it to pass.
  io.poll();
  EXPECT_TRUE(closed);
}

// ---- a relay that one peer can't use against the others ----

class RelayLimitsTest : public RelayLinkTest {
 protected:
  // Connects in `role` and must succeed; a test that expects a refusal calls connect_relay()
  // itself. A request given as `first` goes along with the connect, and its answer is then the
  // first message to read.
  Awaitable<RelayConnection> peer(proto::PeerRole role, std::optional<proto::ServerRequest> first = std::nullopt) {
    auto c = co_await link::relay::connect_relay(server(pinned()), role, std::move(first));
    EXPECT_TRUE(c) << c.error().chain_text();
    co_return std::move(*c);
  }
  // Call it only when a registration's answer is the next message: std::get throws on any other
  // kind.
  Awaitable<std::uint32_t> registered_host(RelayConnection& host) {
    co_return std::get<proto::ServerMsg::Registered>((co_await next_msg(host)).value).code;
  }
  static proto::ServerRequest registration() {
    return proto::ServerRequest{proto::ServerRequest::Register{std::nullopt, true, false}};
  }
  // Sends one connect and takes the controller's next message as its result, so there must be no
  // other request waiting for its answer on this connection.
  static Awaitable<proto::ServerMsg::ConnectResult> ask(RelayConnection& ctl, std::uint32_t req, std::uint32_t code) {
    proto::ServerRequest connect{proto::ServerRequest::Connect{req, code, std::nullopt, Bytes{1}}};
    EXPECT_TRUE(co_await link::relay::write_frame(ctl.control_send, connect));
    co_return std::get<proto::ServerMsg::ConnectResult>((co_await next_msg(ctl)).value);
  }
  // A session between the two: the grant's id (the host's Incoming read).
  Awaitable<std::uint64_t> session(RelayConnection& host, RelayConnection& ctl, std::uint32_t code,
                                   std::uint32_t req) {
    // Reads both ends of the exchange. Leaving the Incoming unread would make the host's next read
    // return it in place of the message that test expects.
    auto result = co_await ask(ctl, req, code);
    EXPECT_TRUE(result.grant) << "refused with reason " << result.reason.value_or(99);
    (void)co_await next_msg(host);  // Incoming
    // Gives 0 when there is no grant, so that the body can go on after the failed check.
    co_return result.grant ? result.grant->session_id : 0;
  }
  // True for an error as well as for an ended stream. If the relay neither answers nor drops, this
  // waits, and run()'s limit reports it.
  static Awaitable<bool> dropped(RelayConnection& c) {
    Bytes body;
    auto got = co_await link::relay::read_frame(c.control_recv, body, proto::kServerFrameLimit);
    co_return !got || !*got;
  }
};

TEST_F(RelayLimitsTest, AHeaderOnlyLaneStoppedByItsReceiverFreesItsSessionAtOnce) {
  // New options start from the defaults and not from SetUp's raised rates; a test that needs those
  // has to set them again.
  RelayOptions options;
  options.limits.sessions_per_host = 2;
  options.limits.sessions_per_controller = 2;
  restart(options);
  run([&]() -> Awaitable<void> {
    auto host = co_await peer(proto::PeerRole::Host, registration());
    const auto code = co_await registered_host(host);
    auto hog = co_await peer(proto::PeerRole::Controller);
    // Each session gets a lane that carries its header and then nothing.
    std::vector<quic::SendStream> held;
    for (std::uint32_t req = 1; req <= 2; ++req) {
      const auto sid = co_await session(host, hog, code, req);
      auto out = co_await hog.connection.open_uni();
      EXPECT_TRUE(out);
      const auto header = lane_header(sid, proto::LaneKind::control());
      EXPECT_TRUE(co_await out->write(header));
      // Kept open and unfinished, so that the lane counts as living and its session stays in use.
      held.push_back(std::move(*out));
    }
    auto other = co_await peer(proto::PeerRole::Controller);
    // The second controller has no session yet, so it is the host's limit of 2 that refuses it,
    // with reason 2.
    EXPECT_EQ((co_await ask(other, 1, code)).reason, 2u) << "busy while the lanes live";

    // The host stops both lanes: the relay resets the sender's side, and
    // the sessions are over.
    for (int i = 0; i < 2; ++i) {
      auto in = co_await host.connection.accept_uni();
      EXPECT_TRUE(in);
      proto::LaneHeaderBytes header{};
      // Only the header is read: nothing follows it and the sender never finishes, so reading to
      // the end would wait for good.
      EXPECT_TRUE(co_await in->read_exact(header));
      in->stop(0);
    }
    for (auto& out : held) {
      // done() returns once the stop has come through the relay to the sender. Waiting for both
      // also puts the next connect after the relay has dealt with the lanes.
      auto done = co_await out.done();
      EXPECT_FALSE(done);
      EXPECT_TRUE(done.error().find<quic::StreamStopped>()) << done.error().chain_text();
    }
    (void)co_await session(host, other, code, 2);
  });
}

// A relay restarted from its directory's file: a host connected as it
// stopped comes back with its code, which no one else could claim meanwhile.
TEST_F(RelayLimitsTest, AHostComesBackWithItsCodeAfterARestart) {
  const config::testing::ScratchDir folder;
  RelayOptions options;
  options.directory_file = folder.path() / "relay-directory.db";
  restart(options);
  // Carries code and secret from the first relay's run to the second's.
  proto::ServerMsg::Registered owned;
  run([&]() -> Awaitable<void> {
    auto host = co_await peer(proto::PeerRole::Host, registration());
    owned = std::get<proto::ServerMsg::Registered>((co_await next_msg(host)).value);
  });
  restart(options);
  run([&]() -> Awaitable<void> {
    const auto again = [&](proto::RelaySecret secret) -> Awaitable<proto::ServerMsg::Registered> {
      auto host = co_await peer(proto::PeerRole::Host, proto::ServerRequest{proto::ServerRequest::Register{
                                                           proto::Credentials{owned.code, secret}, true, false}});
      co_return std::get<proto::ServerMsg::Registered>((co_await next_msg(host)).value);
    };
    auto squat = owned.secret;
    // A secret that is wrong by one bit. The host isn't turned away for it; it gets some other
    // code.
    squat.data()[0] ^= 1;
    EXPECT_NE((co_await again(squat)).code, owned.code) << "a squatter named it first";
    auto ctl = co_await peer(proto::PeerRole::Controller);
    // HostOffline and not UnknownCode: the restarted relay still knows the code from its file and
    // holds it for its owner.
    EXPECT_EQ((co_await ask(ctl, 1, owned.code)).reason, static_cast<std::uint32_t>(proto::RelayRefusal::HostOffline));
    const auto back = co_await again(owned.secret);
    EXPECT_EQ(back.code, owned.code);
    EXPECT_TRUE(back.secret == owned.secret);
  });
  // The relay is closed here and not left to TearDown, because `folder` is a local and goes before
  // TearDown runs, while the relay's file lies in it.
  run([&]() -> Awaitable<void> { co_await relay->close(); });
  relay.reset();
}

// A planned stop leaves each connected host's code held from the next start
// on, as a crash does, not from the stop: hosts online at the stop get their
// numbers back after 11 minutes down, once the restarted relay has seen its
// clock run and let go what was past its hold. Holds are 15 minutes here, so
// that holds counted from the stop would have ended by then.
TEST_F(RelayLimitsTest, HostsOnlineAtAPlannedStopGetTheirNumbersBackAfter11MinutesDown) {
  const config::testing::ScratchDir folder;
  RelayOptions options;
  // The relay's time now moves only when the test moves it, so the minutes below cost no real
  // time.
  options.clock = &clock;
  options.directory_file = folder.path() / "relay-directory.db";
  options.limits.offline_code_life = options.limits.freed_code_hold = 15min;
  restart(options);
  std::vector<std::pair<proto::ServerMsg::Registered, bool>> online;
  proto::ServerMsg::Registered gone;  // left 14 minutes before the stop
  std::vector<RelayConnection> connected;
  run([&]() -> Awaitable<void> {
    auto early = co_await peer(proto::PeerRole::Host, registration());
    gone = std::get<proto::ServerMsg::Registered>((co_await next_msg(early)).value);
    early.connection.close(0, "");
    auto ctl = co_await peer(proto::PeerRole::Controller);
    // The relay notices the closed connection some time later. Asking until it says HostOffline
    // pins the moment the host left before the clock moves on.
    while ((co_await ask(ctl, 1, gone.code)).reason != static_cast<std::uint32_t>(proto::RelayRefusal::HostOffline)) {
    }
    clock.advance(14min);
    for (const bool persistent : {false, true}) {
      auto host = co_await peer(proto::PeerRole::Host,
                                proto::ServerRequest{proto::ServerRequest::Register{std::nullopt, persistent, false}});
      online.emplace_back(std::get<proto::ServerMsg::Registered>((co_await next_msg(host)).value), persistent);
      connected.push_back(std::move(host));
    }
  });
  run([&]() -> Awaitable<void> { co_await relay->close(); });  // SIGTERM, its hosts connected
  relay.reset();
  // Dropped only after the relay has closed, so both hosts were still connected when it stopped.
  connected.clear();
  // The host that left early has now been away 14 + 11 = 25 minutes, past its 15, while the two
  // others have been away 11.
  clock.advance(11min);
  restart(options);
  run(
      [&]() -> Awaitable<void> {
        auto ticker = base::spawn(co_await base::asio::this_coro::executor, keep_advancing(clock, 1s));
        // The code past its hold goes once the clock has been seen to run.
        auto ctl = co_await peer(proto::PeerRole::Controller);
        boost::asio::steady_timer pause(co_await base::asio::this_coro::executor);
        for (std::uint32_t req = 1;; ++req) {
          const auto result = co_await ask(ctl, req, gone.code);
          // UnknownCode for the early host shows that the relay has cleared out expired codes.
          // Only then does it mean something that the two others get theirs back.
          if (result.reason == static_cast<std::uint32_t>(proto::RelayRefusal::UnknownCode)) break;
          pause.expires_after(20ms);
          co_await pause.async_wait(base::asio::use_awaitable);
        }
        for (const auto& [r, persistent] : online) {
          auto host = co_await peer(proto::PeerRole::Host, proto::ServerRequest{proto::ServerRequest::Register{
                                                               proto::Credentials{r.code, r.secret}, persistent, false}});
          const auto back = std::get<proto::ServerMsg::Registered>((co_await next_msg(host)).value);
          EXPECT_EQ(back.code, r.code) << (persistent ? "a persistent host" : "a host that can't keep its code");
        }
      },
      60s);
  run([&]() -> Awaitable<void> { co_await relay->close(); });
  relay.reset();
}

TEST_F(RelayLimitsTest, RegisteringAgainOnAConnectionLeavesItOneCode) {
  run([&]() -> Awaitable<void> {
    auto host = co_await peer(proto::PeerRole::Host, registration());
    std::vector<std::uint32_t> codes;
    codes.push_back(co_await registered_host(host));
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await link::relay::write_frame(host.control_send, registration()));
      codes.push_back(co_await registered_host(host));
    }
    auto ctl = co_await peer(proto::PeerRole::Controller);
    for (std::size_t i = 0; i < codes.size(); ++i) {
      auto result = co_await ask(ctl, static_cast<std::uint32_t>(i), codes[i]);
      // Four registrations give four codes. The first three must be unknown again, and only the
      // last one leads to the host.
      if (i + 1 < codes.size()) {
        EXPECT_EQ(result.reason, 0u) << "code " << i << " was given up";
      } else {
        EXPECT_TRUE(result.grant);
      }
    }
  });
}

// The relay's clock stands still: it never judges the stuck lanes and cuts
// them, so the other session and the control stream get through beside them
// by the relay's flow alone, however slow the machine.
TEST_F(RelayLimitsTest, AStalledLaneHoldsBackNeitherOtherSessionsNorTheControlStream) {
  RelayOptions options;
  // A clock that stands still also never refills the connect buckets, so the limits below are set
  // well above what the test uses.
  options.clock = &clock;
  options.limits.connects_per_connection = {1000, 1000};
  options.limits.new_sessions_per_host = {1000, 1000};
  options.limits.new_sessions_per_host_network = {1000, 1000};
  restart(options);
  run([&]() -> Awaitable<void> {
    auto host = co_await peer(proto::PeerRole::Host, registration());
    const auto code = co_await registered_host(host);
    auto stalled = co_await peer(proto::PeerRole::Controller);
    auto reading = co_await peer(proto::PeerRole::Controller);
    const auto stuck_sid = co_await session(host, stalled, code, 1);
    // Both sessions run over the same host connection, which is where a stuck lane could hold up
    // the others.
    const auto live_sid = co_await session(host, reading, code, 1);

    // Lanes to a controller that reads nothing, far beyond what the relay
    // holds for one connection.
    std::vector<quic::SendStream> stuck;
    // Six lanes of four such chunks make 24 MiB for a controller that accepts none of them.
    const Bytes chunk(1 << 20, 0x5A);
    for (int lane = 0; lane < 6; ++lane) {
      auto out = co_await host.connection.open_uni();
      EXPECT_TRUE(out);
      const auto header = lane_header(stuck_sid, proto::LaneKind::file());
      EXPECT_TRUE(co_await out->write(header));
      for (int mib = 0; mib < 4; ++mib) EXPECT_TRUE(co_await out->write(chunk));
      // Keeps the lanes open and unfinished while the other session is tried.
      stuck.push_back(std::move(*out));
    }
    // The other session's lanes pass both ways, and the host's requests are
    // answered.
    for (int round = 0; round < 3; ++round) {
      auto out = co_await host.connection.open_uni();
      EXPECT_TRUE(out);
      auto bytes = lane_header(live_sid, proto::LaneKind::control());
      // 256 KiB behind the header, more than a token message but well under the 1 MiB that the
      // reader allows.
      bytes.resize(bytes.size() + 256 * 1024, 0x11);
      EXPECT_TRUE(co_await out->write(bytes));
      out->finish();
      auto in = co_await reading.connection.accept_uni();
      EXPECT_TRUE(in);
      EXPECT_EQ((co_await in->read_to_end(1 << 20)).value().size(), bytes.size());
    }
    proto::ServerRequest again{proto::ServerRequest::Register{std::nullopt, true, false}};
    // The answer has to come over the control stream of the very connection that carries the stuck
    // lanes.
    EXPECT_TRUE(co_await link::relay::write_frame(host.control_send, again));
    EXPECT_TRUE(std::holds_alternative<proto::ServerMsg::Registered>((co_await next_msg(host)).value));
  },
      60s);  // megabytes through the relay: seconds under the sanitizers on a busy machine
}

TEST_F(RelayLimitsTest, ConnectionsBeyondAnAddressesShareAreRefusedBeforeTheHandshake) {
  RelayOptions options;
  options.connections.in_all = 10;  // one network's share: 3
  restart(options);
  run([&]() -> Awaitable<void> {
    auto first = co_await peer(proto::PeerRole::Controller);
    auto second = co_await peer(proto::PeerRole::Controller);
    auto third = co_await peer(proto::PeerRole::Controller);
    auto fourth = co_await link::relay::connect_relay(server(pinned()), proto::PeerRole::Controller, std::nullopt);
    EXPECT_FALSE(fourth);
    if (!fourth) {
      // The word in the error tells a refusal from a timeout, which would also leave `fourth`
      // without a connection.
      EXPECT_NE(fourth.error().chain_text().find("refused"), std::string::npos) << fourth.error().chain_text();
    }
    first.connection.close(0, "");
    // Once the relay saw the first go, there is room again.
    for (int i = 0; i < 50; ++i) {
      auto again = co_await link::relay::connect_relay(server(pinned()), proto::PeerRole::Controller, std::nullopt);
      // The first success ends the body, and with it the test; getting past the loop means that 50
      // tries found no room.
      if (again) co_return;
    }
    ADD_FAILURE() << "a connection's end gave no room back";
  });
}

TEST_F(RelayLimitsTest, ConnectsBeyondTheirBucketAreRefusedAsRateLimited) {
  RelayOptions options;
  options.clock = &clock;
  // Three connects may come at once, and then one more for each second that passes on the manual
  // clock.
  options.limits.connects_per_connection = {3, 1};
  restart(options);
  run([&]() -> Awaitable<void> {
    auto host = co_await peer(proto::PeerRole::Host, registration());
    const auto code = co_await registered_host(host);
    auto ctl = co_await peer(proto::PeerRole::Controller);
    const std::uint32_t unknown = code == 999999 ? 100000 : code + 1;
    // Asking for unknown codes uses up the bucket as well, so guessing codes is limited too.
    for (std::uint32_t req = 1; req <= 3; ++req) EXPECT_EQ((co_await ask(ctl, req, unknown)).reason, 0u);
    // This code is valid and its host is online, yet the answer is reason 1, the rate limit.
    EXPECT_EQ((co_await ask(ctl, 4, code)).reason, 1u);
    // One second brings back one connect: request 5 is granted and request 6 is refused again.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE((co_await ask(ctl, 5, code)).grant);
    EXPECT_EQ((co_await ask(ctl, 6, code)).reason, 1u);
  });
}

TEST_F(RelayLimitsTest, APeerAskingWhatItsRoleMayNotIsDropped) {
  run([&]() -> Awaitable<void> {
    auto ctl = co_await peer(proto::PeerRole::Controller);
    EXPECT_TRUE(co_await link::relay::write_frame(ctl.control_send, registration()));
    EXPECT_TRUE(co_await dropped(ctl)) << "a controller registering";
    auto host = co_await peer(proto::PeerRole::Host, registration());
    const auto code = co_await registered_host(host);
    // The host asks for its own code, which is in service, so its role is what the relay objects
    // to and not the code.
    proto::ServerRequest connect{proto::ServerRequest::Connect{1, code, std::nullopt, Bytes{1}}};
    EXPECT_TRUE(co_await link::relay::write_frame(host.control_send, connect));
    EXPECT_TRUE(co_await dropped(host)) << "a host connecting";
  });
}

}  // namespace
}  // namespace quillet::tools::relay

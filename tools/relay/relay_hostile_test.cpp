// The relay in process against peers that try to deny service to others:
// one that never reads its control stream, a receiver that stalls its lanes,
// several connections from one network, a host taking a code that was
// someone else's, a network at its share, many networks of a few prefixes,
// an office coming all at once, and first packets forged from many
// addresses; and beside them an honest host at its most, toward readers on
// slow links.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <filesystem>
#include <functional>
#include <list>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillet/base/bytes.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/relay/connect.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/handshake.hpp"
#include "quillet/proto/lane_header.hpp"
#include "quillet/app/config/test_support.hpp"
#include "tools/relay/server.hpp"

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;
using base::Awaitable;
using link::relay::RelayConnection;
using proto::PeerRole;
using proto::RelayRefusal;
using proto::ServerMsg;
using proto::ServerRequest;

// A peer's relay connection made by hand: from the address it is told,
// with the windows it is told, so that it can stall what the relay sends.
struct HandPeer {
  std::shared_ptr<quic::Endpoint> endpoint;
  quic::Connection connection;
  quic::SendStream control_send;
  quic::RecvStream control_recv;
};

// Windows of a peer that takes almost nothing it is sent.
quic::TransportConfig stingy_transport() {
  quic::TransportConfig t;
  t.stream_receive_window = 1024;
  t.receive_window = 16 * 1024;
  t.max_remote_uni_streams = 1024;
  return t;
}

// A lane of `sid` and `kind`: its header, then `size` bytes of `fill`.
Bytes lane_of(std::uint64_t sid, proto::LaneKind kind, std::size_t size, std::uint8_t fill) {
  const auto h = proto::encode_lane_header(sid, kind);
  Bytes bytes(h.begin(), h.end());
  bytes.resize(bytes.size() + size, fill);
  return bytes;
}

Bytes video_lane(std::uint64_t sid, std::size_t size, std::uint8_t fill) {
  return lane_of(sid, proto::LaneKind::video(0), size, fill);
}

// Heap bytes in use by the whole process.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A socket that sends nothing and keeps what it is given: the first packets
// of connections that go nowhere.
class Recorder final : public quic::DatagramSocket {
 public:
  [[nodiscard]] base::Result<quic::udp::endpoint> local_endpoint() const override {
    return quic::udp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 9};
  }
  [[nodiscard]] std::size_t max_segments() const override { return 1; }
  [[nodiscard]] base::Result<std::size_t> send_segments(const quic::udp::endpoint&, std::span<const std::uint8_t> data,
                                                  std::size_t) override {
    sent.emplace_back(data.begin(), data.end());
    return data.size();
  }
  void async_wait_writable(std::function<void(boost::system::error_code)> done) override { done({}); }
  [[nodiscard]] base::asio::awaitable<boost::system::error_code> wait_readable() override {
    co_return boost::asio::error::operation_aborted;  // nothing to read, ever
  }
  [[nodiscard]] std::size_t receive(std::span<std::uint8_t>, std::size_t, std::span<quic::Received>) override {
    return 0;
  }
  void cancel() override {}
  std::vector<Bytes> sent;
};

// Sends datagrams to one address as if from any loopback address, as a
// forger would from anywhere.
class Forger {
 public:
  Forger() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  }
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;
  ~Forger() { ::close(fd_); }

  void send(const boost::asio::ip::address_v4& from, const quic::udp::endpoint& to, const Bytes& data) {
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(from.to_uint());
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    (void)::sendmsg(fd_, &msg, 0);  // a full buffer drops it, as a network would
  }

 private:
  int fd_;
};

// Every lane the relay carries to `conn` is kept, and counted as cut once
// the relay resets it; with `read_size`, each is first read whole (as many
// bytes), and counted as taken.
class WatchedLanes {
 public:
  WatchedLanes(base::Executor ex, quic::Connection& conn, std::size_t read_size = 0) : watching_(ex) {
    accept_ = base::spawn(ex, [this, &conn, read_size]() -> Awaitable<void> {
      for (;;) {
        auto in = co_await conn.accept_uni();
        if (!in) co_return;
        offered.push_back(std::move(*in));
        watching_.spawn(watch(offered.back(), read_size));
      }
    });
  }
  Awaitable<void> close() {
    accept_.cancel();
    co_await accept_.wait();
    co_await watching_.close();
  }
  std::list<quic::RecvStream> offered;
  std::size_t cut = 0, taken = 0;

 private:
  Awaitable<void> watch(quic::RecvStream& lane, std::size_t read_size) {
    Bytes all(read_size);
    if (read_size > 0 && co_await lane.read_exact(all)) ++taken;
    if (co_await lane.reset_code()) ++cut;
  }
  base::TaskGroup watching_;
  base::TaskHandle accept_;
};

class RelayHostileTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  void start(RelayOptions options) {
    stop();
    auto cert = quic::make_self_signed_certificate("quillet-relay").value();
    fingerprint = cert.fingerprint;
    relay = Relay::start(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, cert.identity(), options)
                .value();
  }
  void stop() {
    if (relay) run([&]() -> Awaitable<void> { co_await relay->close(); });
    relay.reset();
  }
  static RelayOptions loose(RelayOptions o = {}) {
    o.limits.connects_per_connection = {1000, 1000};
    o.limits.connects_per_address = {1000, 1000};
    o.limits.new_sessions_per_host = {1000, 1000};
    o.limits.new_sessions_per_host_network = {1000, 1000};
    // Every peer here comes from one /24.
    o.limits.sessions_per_controller_prefix = 1000;
    return o;
  }

  // Runs `body` to its end on the test's io_context, within `limit` of real time.
  template <class F>
  void run(F body, std::chrono::seconds limit = 60s) {
    drive(std::move(body), limit, false);
  }
  // Runs `body` to its end, failing it once what it moved (as it tells
  // `watch_progress`) has stood still for `stall` of real time: the relay,
  // the test's peers and their bytes share one thread, so a loaded machine
  // makes such a body slower, which must not fail it, while a hang still
  // does within `stall`. Its work is finite, so is its run.
  template <class F>
  void run_while_moving(F body, std::chrono::seconds stall) {
    drive(std::move(body), stall, true);
  }
  // Until the guard goes, `moved` counts what the body has moved so far:
  // bytes its peers read, handshakes done, lanes carried.
  class Watching {
   public:
    explicit Watching(RelayHostileTest& t) : t_(t) {}
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
    ~Watching() { t_.moved_ = nullptr; }

   private:
    RelayHostileTest& t_;
  };
  [[nodiscard]] Watching watch_progress(std::function<std::uint64_t()> moved) {
    moved_ = std::move(moved);
    return Watching{*this};
  }

 private:
  template <class F>
  void drive(F body, std::chrono::seconds limit, bool while_moving) {
    bool done = false;
    auto task = base::spawn(io.get_executor(), [&]() -> Awaitable<void> {
      co_await body();
      done = true;
    });
    std::optional<std::uint64_t> last;
    for (auto until = std::chrono::steady_clock::now() + limit; !done && std::chrono::steady_clock::now() < until;) {
      io.run_for(10ms);
      if (!while_moving) continue;
      const std::uint64_t now_moved = moved_ ? moved_() : 0;
      if (now_moved != last) {
        last = now_moved;
        until = std::chrono::steady_clock::now() + limit;
      }
    }
    if (!done) {
      // The body refers to this frame: it must end before the frame does.
      task.cancel();
      for (auto until = std::chrono::steady_clock::now() + 10s;
           !task.finished() && std::chrono::steady_clock::now() < until;) {
        io.run_for(10ms);
      }
    }
    moved_ = nullptr;
    ASSERT_TRUE(done) << (while_moving ? fmt::format("the test body moved nothing for {} s, at {}", limit.count(),
                                                     last.value_or(0))
                                       : std::string("the test body did not finish"));
  }
  std::function<std::uint64_t()> moved_;

 protected:
  // `rounds` lanes of `lane_bytes` from `host` to session `sid` of
  // `reader`, one after another: each arrives whole, its bytes never
  // standing still for 15 s (however slowly a busy machine carries them).
  static Awaitable<void> lanes_arrive_in_turn(quic::Connection& host, quic::Connection& reader, std::uint64_t sid,
                                              std::uint64_t rounds, std::size_t lane_bytes) {
    for (std::uint64_t round = 0; round < rounds; ++round) {
      auto out = co_await host.open_uni();
      EXPECT_TRUE(out);
      if (!out) co_return;
      const auto bytes = video_lane(sid, lane_bytes, static_cast<std::uint8_t>(round));
      EXPECT_TRUE(co_await out->write(bytes));
      out->finish();
      auto in = co_await base::with_timeout(base::system_clock(), 15s, reader.accept_uni());
      EXPECT_TRUE(in) << "round " << round << " of " << rounds << ": " << in.error().chain_text();
      if (!in) co_return;
      Bytes piece(64 * 1024);
      std::size_t got = 0;
      for (;;) {
        auto n = co_await base::with_timeout(base::system_clock(), 15s, in->read(piece));
        EXPECT_TRUE(n) << "round " << round << " of " << rounds << ", after " << got << " bytes: "
                       << n.error().chain_text();
        if (!n) co_return;
        if (*n == 0) break;
        got += *n;
      }
      EXPECT_EQ(got, bytes.size()) << "round " << round;
    }
  }
  // One lane sweep of the relay, on what it has seen by now: its clock moves
  // to the next deadline of its sleepers until the relay counts one more.
  Awaitable<void> sweep() {
    const auto before = relay->lane_sweeps();
    for (int i = 0; i < 10000 && relay->lane_sweeps() == before; ++i) {
      if (const auto next = clock.next_deadline()) clock.advance(std::max(base::Duration{}, *next - clock.now()));
      co_await pause(1ms);
    }
    EXPECT_GT(relay->lane_sweeps(), before) << "the relay's lane sweep ran";
  }
  // Sweeps until the relay's clock has moved `by`.
  Awaitable<void> sweep_for(base::Duration by) {
    for (const auto until = clock.now() + by; clock.now() < until;) co_await sweep();
  }
  // Moves the relay's clock `by`, longer than a lane sweep's period, and
  // waits for the sweep that came due: the first step after a sweep has
  // run sees one, at its end.
  Awaitable<void> step(base::Duration by) {
    const auto before = relay->lane_sweeps();
    clock.advance(by);
    for (int i = 0; i < 10000 && relay->lane_sweeps() == before; ++i) co_await pause(1ms);
    EXPECT_EQ(relay->lane_sweeps(), before + 1) << "the relay's lane sweep ran";
  }
  // Waits, a short pause at a time (15 s at least), until `seen` tells
  // that what the test sent or acknowledged has reached the relay, or
  // whatever it waits for.
  template <class F>
  static Awaitable<bool> until(F seen) {
    for (int i = 0; i < 7500 && !seen(); ++i) co_await pause(2ms);
    co_return seen();
  }
  // The relay's view of its lanes, for a failure's message.
  [[nodiscard]] std::string lanes_at_the_relay() const {
    return fmt::format("{} lane headers read, {} lanes carried, {} waiting, {} of them with all their sender sent, {} "
                       "bytes on their way",
                       relay->lane_headers_read(), relay->lanes_carried(),
                       relay->lanes_waiting() + relay->ended_lanes_waiting(), relay->ended_lanes_waiting(),
                       relay->lane_bytes_on_their_way());
  }
  // Waits until `count` lanes wait for their receivers at the relay: every
  // lane a test sent has reached it.
  Awaitable<void> lanes_wait_at_the_relay(std::size_t count) {
    for (int i = 0; i < 30000 && relay->lanes_waiting() < count; ++i) co_await pause(2ms);
    EXPECT_EQ(relay->lanes_waiting(), count) << "lanes waiting for their receivers at the relay";
  }

  static Awaitable<void> pause(base::Duration d) {
    boost::asio::steady_timer t(co_await base::asio::this_coro::executor, d);
    co_await t.async_wait(base::asio::use_awaitable);
  }

  Awaitable<RelayConnection> peer(PeerRole role, std::optional<ServerRequest> first = std::nullopt) {
    const link::relay::RelayServer server{quic::endpoint_text(relay->local_endpoint()), "desk", "TestOS",
                                          link::relay::FixedPin{fingerprint}};
    auto c = co_await link::relay::connect_relay(server, role, std::move(first));
    EXPECT_TRUE(c) << c.error().chain_text();
    co_return std::move(*c);
  }
  // A peer from `from` with the windows of `transport`, its hello sent;
  // why not when the relay refuses its connection before its handshake.
  Awaitable<base::Result<HandPeer>> try_hand_peer(PeerRole role, const char* from,
                                                  quic::TransportConfig transport = {},
                                                  std::optional<ServerRequest> first = std::nullopt) {
    auto ex = co_await base::asio::this_coro::executor;
    HandPeer p;
    auto bound = quic::bind_udp_socket({boost::asio::ip::make_address(from), 0}, false).value();
    p.endpoint = quic::Endpoint::create(ex, std::make_shared<quic::UdpSocket>(ex, std::move(bound))).value();
    auto config = link::relay::relay_client_config(fingerprint, std::make_shared<quic::SeenCertificate>(), "relay");
    config.transport = transport;
    const auto to = relay->local_endpoint();
    auto conn = co_await p.endpoint->connect(to, config);
    if (!conn) co_return std::unexpected(std::move(conn).error());
    p.connection = std::move(*conn);
    auto control = co_await p.connection.open_bi();
    if (!control) co_return std::unexpected(std::move(control).error());
    p.control_send = std::move(control->send);
    p.control_recv = std::move(control->recv);
    Bytes hello;
    proto::encode_peer_hello_frame(hello, proto::PeerHello{proto::PROTOCOL_VERSION, role, "desk", "TestOS"});
    if (first) proto::encode_frame(hello, *first);
    if (auto sent = co_await p.control_send.write(hello); !sent) co_return std::unexpected(std::move(sent).error());
    co_return p;
  }
  // The same, and the relay's hello read.
  Awaitable<HandPeer> hand_peer(PeerRole role, const char* from, quic::TransportConfig transport = {},
                                std::optional<ServerRequest> first = std::nullopt) {
    auto p = co_await try_hand_peer(role, from, transport, std::move(first));
    EXPECT_TRUE(p) << "refused: " << p.error().chain_text();
    if (!p) co_return HandPeer{};
    Bytes body;
    EXPECT_TRUE(co_await link::relay::read_frame(p->control_recv, body, proto::kServerFrameLimit));
    co_return std::move(*p);
  }

  template <class Peer>
  static Awaitable<ServerMsg> next_msg(Peer& c) {
    Bytes body;
    auto got = co_await link::relay::read_frame(c.control_recv, body, proto::kServerFrameLimit);
    EXPECT_TRUE(got && *got);
    if (!got || !*got) co_return ServerMsg{ServerMsg::HostOnline{0}};
    auto msg = proto::decode_server_msg(body);
    EXPECT_TRUE(msg);
    co_return std::get<ServerMsg>(std::move(*msg));
  }
  static ServerRequest registration(std::optional<proto::Credentials> creds = std::nullopt, bool persistent = true) {
    return ServerRequest{ServerRequest::Register{std::move(creds), persistent, false}};
  }
  template <class Peer>
  static Awaitable<ServerMsg::ConnectResult> ask(Peer& ctl, std::uint32_t req, std::uint32_t code) {
    ServerRequest connect{ServerRequest::Connect{req, code, std::nullopt, Bytes{1}}};
    EXPECT_TRUE(co_await link::relay::write_frame(ctl.control_send, connect));
    for (;;) {
      auto msg = co_await next_msg(ctl);
      if (auto* r = std::get_if<ServerMsg::ConnectResult>(&msg.value)) co_return *r;
    }
  }

  // Real first packets of `count` connections to the relay, each with a
  // connection ID of its own; nothing reaches the relay.
  Awaitable<std::vector<Bytes>> first_packets(std::size_t count) {
    auto ex = co_await base::asio::this_coro::executor;
    std::vector<Bytes> packets;
    auto config = link::relay::relay_client_config(fingerprint, std::make_shared<quic::SeenCertificate>(), "relay");
    while (packets.size() < count) {
      // A batch at a time, so that the connections never sent on are few.
      auto recorder = std::make_shared<Recorder>();
      auto endpoint = quic::Endpoint::create(ex, recorder).value();
      std::vector<base::TaskHandle> attempts;
      for (int i = 0; i < 64; ++i) {
        attempts.push_back(base::spawn(ex, [endpoint, config, to = relay->local_endpoint()]() -> Awaitable<void> {
          (void)co_await endpoint->connect(to, config);
        }));
      }
      for (int i = 0; i < 1000 && recorder->sent.size() < attempts.size(); ++i) co_await pause(1ms);
      attempts.clear();
      endpoint.reset();
      co_await pause(5ms);
      for (std::size_t i = 0; i < std::min<std::size_t>(64, recorder->sent.size()) && packets.size() < count; ++i) {
        packets.push_back(std::move(recorder->sent[i]));
      }
    }
    co_return packets;
  }

  // A controller that sends requests without end and reads none of their
  // answers, its windows taking almost nothing. Returned once the relay
  // holds its answers back (their writer waiting for room and its reader
  // for the writer, both on the clock) and has stopped reading its requests,
  // which its writes then wait for.
  struct Hog {
    HandPeer peer;
    std::size_t idle = 0;  // what slept on the relay's clock before
    std::size_t requested = 0;
    base::TaskHandle flood;
    [[nodiscard]] bool held_back(const base::ManualClock& clock) const { return clock.sleepers() >= idle + 2; }
  };
  Awaitable<std::unique_ptr<Hog>> unanswered_hog() {
    auto transport = stingy_transport();
    transport.send_window = 64 * 1024;  // so that its writes wait for the relay to read
    auto hog = std::make_unique<Hog>();
    hog->peer = co_await hand_peer(PeerRole::Controller, "127.0.0.1", transport);
    hog->idle = clock.sleepers();
    hog->flood = base::spawn(co_await base::asio::this_coro::executor, [h = hog.get()]() -> Awaitable<void> {
      Bytes burst;
      for (std::uint32_t i = 0; i < 256; ++i) {
        proto::encode_frame(burst, ServerRequest{ServerRequest::Connect{i, 100000, std::nullopt, Bytes{}}});
      }
      for (;;) {
        if (!co_await h->peer.control_send.write(burst)) co_return;
        h->requested += 256;
      }
    });
    for (int i = 0; i < 4000 && !hog->held_back(clock); ++i) co_await pause(10ms);
    EXPECT_TRUE(hog->held_back(clock)) << "the relay kept reading requests it can't answer";
    std::size_t before = ~std::size_t{0};
    for (int i = 0; i < 100 && hog->requested != before; ++i) {
      before = hog->requested;
      co_await pause(50ms);
    }
    EXPECT_EQ(hog->requested, before) << "the relay kept reading requests it can't answer";
    co_return hog;
  }

  // Two pairs behind one address whose hosts keep the relay past its bound
  // with lanes, and a slow copy beside them (below).
  struct LaneAttack;
  Awaitable<std::unique_ptr<LaneAttack>> lanes_past_the_bound();
  Awaitable<int> slow_copy(int files, std::size_t receive_window);

  boost::asio::io_context io;
  base::ManualClock clock;  // outlives every task of a test
  std::unique_ptr<Relay> relay;
  link::relay::Fingerprint fingerprint{};
};

// The bound of a body that moves: one that keeps moving runs past it,
// however long it takes in all; one that stands still fails once it has
// for that long, its wait cancelled.
TEST_F(RelayHostileTest, ABodyRunsAsLongAsItMovesAndFailsOnceItStandsStill) {
  std::size_t moved = 0;
  run_while_moving(
      [&]() -> Awaitable<void> {
        const auto watching = watch_progress([&] { return moved; });
        for (const auto until = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < until;) {
          ++moved;
          co_await pause(50ms);
        }
      },
      1s);

  ::testing::TestPartResultArray failures;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    run_while_moving(
        [&]() -> Awaitable<void> {
          const auto watching = watch_progress([&] { return moved; });
          ++moved;
          co_await pause(10s);
        },
        1s);
  }
  ASSERT_EQ(failures.size(), 1);
  EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("moved nothing for 1 s"), std::string::npos)
      << failures.GetTestPartResult(0).message();
}

TEST_F(RelayHostileTest, APeerThatDoesntReadItsControlStreamHoldsBackItsAnswersAndIsDropped) {
  RelayOptions options;
  options.clock = &clock;
  // Its answers wait a few hundred requests on rather than thousands: each
  // costs the relay real time, much of it on a loaded machine.
  options.control_unsent = 4 * 1024;
  start(options);
  run([&]() -> Awaitable<void> {
    // Its answers wait once its stream holds 4 KiB of them; then it reads
    // no more requests.
    auto hog = co_await unanswered_hog();
    // Its stream takes nothing: dropped once that has lasted kAnswerWait,
    // the clock moved while both waits are on.
    EXPECT_TRUE(hog->held_back(clock));
    clock.advance(kAnswerWait);
    std::optional<base::Error> why;
    auto closed = co_await base::with_timeout(base::system_clock(), 30s, hog->peer.connection.closed());
    if (closed && closed->has<quic::ConnectionLost>()) why = *closed;
    EXPECT_TRUE(why) << "the peer is dropped";
    if (why) {
      EXPECT_NE(why->chain_text().find("control stream backlog"), std::string::npos) << why->chain_text();
    }

    // Others are served all along.
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    auto ctl = co_await peer(PeerRole::Controller);
    EXPECT_TRUE((co_await ask(ctl, 1, code)).grant);
  });
}

// Its requests waiting unread count as its connection's: past the relay's
// bound of memory the connection holding most in buffers of its own goes,
// long before its answers' wait would drop it, and others are served.
TEST_F(RelayHostileTest, APeerWhoseUnreadRequestsHoldTheRelaysBoundIsClosed) {
  RelayOptions options;
  options.clock = &clock;
  options.control_unsent = 4 * 1024;
  // Above what its answers waiting hold, below its requests unread.
  options.memory.in_all = 64 * 1024;
  start(options);
  run([&]() -> Awaitable<void> {
    // Its requests fill the relay's window for its stream.
    auto hog = co_await unanswered_hog();
    // The next sweep, a second on: far within its answers' wait.
    clock.advance(1s);
    std::optional<base::Error> why;
    auto closed = co_await base::with_timeout(base::system_clock(), 30s, hog->peer.connection.closed());
    if (closed && closed->has<quic::ConnectionLost>()) why = *closed;
    EXPECT_TRUE(why) << "the peer is closed";
    if (why) {
      EXPECT_NE(why->chain_text().find("the relay holds its bound of memory"), std::string::npos)
          << why->chain_text();
    }

    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    auto ctl = co_await peer(PeerRole::Controller);
    EXPECT_TRUE((co_await ask(ctl, 1, code)).grant);
  });
}

// A receiver that takes nothing, or gives the relay no stream for its lanes:
// another session of its host keeps moving. A test for each, as each is
// megabytes through the relay, many seconds on a busy machine.
class RelayStalledReceiverTest : public RelayHostileTest,
                                 public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(RelayStalledReceiverTest, AStalledReceiverHoldsBackNoOtherSessionOfItsHost) {
  auto receiver = stingy_transport();
  receiver.max_remote_uni_streams = GetParam();
  auto options = loose();
  options.lane_budget.stalled_after = 50ms;
  start(options);
  run([&]() -> Awaitable<void> {
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    auto stalled = co_await hand_peer(PeerRole::Controller, "127.0.0.1", receiver);
    auto reading = co_await peer(PeerRole::Controller);
    const auto stuck_sid = (co_await ask(stalled, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);  // Incoming
    const auto live_sid = (co_await ask(reading, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);

    // A lane per frame to the receiver that takes nothing: their windows
    // together more than the half of the host's window at the relay that
    // must be free before the relay hands the window back.
    const auto& t = options.transport;
    const auto lanes = 5 * t.receive_window / (8 * t.stream_receive_window);
    std::vector<quic::SendStream> stuck;
    Bytes frame(384 * 1024, 0x5A);
    for (std::uint64_t lane = 0; lane < lanes; ++lane) {
      auto out = co_await host.connection.open_uni();
      EXPECT_TRUE(out);
      const auto h = proto::encode_lane_header(stuck_sid, proto::LaneKind::video(0));
      std::copy(h.begin(), h.end(), frame.begin());
      (void)co_await out->write(frame);  // a lane the relay refused fails: the host drops that frame
      stuck.push_back(std::move(*out));
    }
    // The other session's lanes keep moving, past the window the stalled
    // lanes leave.
    const std::size_t lane_bytes = 4 << 20;
    const auto rounds = (t.receive_window - lanes * t.stream_receive_window) / lane_bytes + 2;
    co_await lanes_arrive_in_turn(host.connection, reading.connection, live_sid, rounds, lane_bytes);
  },
      100s);
}

INSTANTIATE_TEST_SUITE_P(TinyWindowsOrNoStreams, RelayStalledReceiverTest,
                         ::testing::Values(stingy_transport().max_remote_uni_streams, std::uint64_t{0}));

// A host that reads its control stream, and controllers from many networks
// each asking for many sessions with it at once, in rounds: the host stays,
// every Connect is answered (granted, busy or rate limited) and each grant
// reaches the host, and right after each round a controller from another
// network is granted.
struct Burst {
  std::size_t networks, connects;
};

// A test for each size of burst: each is thousands of handshake messages
// through the relay, many seconds on a busy machine.
class RelayBurstTest : public RelayHostileTest, public ::testing::WithParamInterface<Burst> {};

TEST_P(RelayBurstTest, BurstsOfConnectsFromManyNetworksLeaveAHostThatReadsRegistered) {
  const std::size_t networks = GetParam().networks, connects = GetParam().connects;
  RelayOptions options;
  options.clock = &clock;
  start(options);
  run([&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    std::size_t incoming = 0;
    bool host_ended = false;
    auto reader = base::spawn(ex, [&]() -> Awaitable<void> {
      Bytes body;
      for (;;) {
        auto got = co_await link::relay::read_frame(host.control_recv, body, proto::kServerFrameLimit);
        if (!got || !*got) break;
        auto msg = proto::decode_server_msg(body);
        if (msg && std::holds_alternative<ServerMsg>(*msg) &&
            std::holds_alternative<ServerMsg::Incoming>(std::get<ServerMsg>(*msg).value)) {
          ++incoming;
        }
      }
      host_ended = true;
    });
    std::vector<HandPeer> controllers;
    for (std::size_t i = 0; i < networks; ++i) {
      controllers.push_back(co_await hand_peer(PeerRole::Controller, fmt::format("127.4.0.{}", i + 1).c_str()));
    }
    std::size_t granted = 0;
    std::uint32_t req = 0;
    for (int round = 0; round < 3; ++round) {
      for (auto& ctl : controllers) {
        Bytes burst;
        for (std::size_t i = 0; i < connects; ++i) {
          proto::encode_frame(burst, ServerRequest{ServerRequest::Connect{++req, code, std::nullopt, Bytes(64, 7)}});
        }
        EXPECT_TRUE(co_await ctl.control_send.write(burst));
      }
      for (auto& ctl : controllers) {
        for (std::size_t i = 0; i < connects; ++i) {
          const auto r = std::get<ServerMsg::ConnectResult>((co_await next_msg(ctl)).value);
          if (r.grant) {
            ++granted;
          } else {
            EXPECT_TRUE(r.reason == std::uint32_t(RelayRefusal::HostBusy) ||
                        r.reason == std::uint32_t(RelayRefusal::RateLimited))
                << r.reason.value_or(99);
          }
        }
      }
      for (int i = 0; i < 1000 && incoming < granted && !host_ended; ++i) co_await pause(5ms);
      EXPECT_EQ(incoming, granted) << "round " << round;
      EXPECT_FALSE(host_ended) << "round " << round;
      auto other = co_await hand_peer(PeerRole::Controller, fmt::format("127.5.0.{}", round + 1).c_str());
      const auto r = co_await ask(other, 1, code);
      EXPECT_TRUE(r.grant) << "round " << round << ": refused with reason " << r.reason.value_or(99);
      if (r.grant) ++granted;
      clock.advance(2s);
    }
    for (int i = 0; i < 1000 && incoming < granted && !host_ended; ++i) co_await pause(5ms);
    EXPECT_EQ(incoming, granted);
    EXPECT_FALSE(host_ended);
    EXPECT_FALSE(co_await host.connection.close_error()) << "the host is still there";
    host.connection.close(0, "");
    co_await reader.wait();  // it refers to this frame
  },
      100s);
}

INSTANTIATE_TEST_SUITE_P(NetworksTimesConnects, RelayBurstTest,
                         ::testing::Values(Burst{8, 16}, Burst{16, 16}, Burst{32, 4}),
                         [](const ::testing::TestParamInfo<Burst>& p) {
                           return fmt::format("{}x{}", p.param.networks, p.param.connects);
                         });

// A host that reads its control stream slowly, and controllers from eight
// networks that keep asking it for sessions with first handshake messages
// as large as any host takes: those networks have asked lately, so they
// fill no more than their part of the host's queue, and a controller from a
// network new to the host is granted each time. A Connect that carries more
// than that is no controller's: its peer is dropped unanswered.
TEST_F(RelayHostileTest, LargeInitsLeaveASlowHostsQueueToNewcomers) {
  // The relay's rates of new sessions, and no limit of live sessions: the
  // host is busy only while its queue is full.
  auto options = loose();
  options.limits.new_sessions_per_host = Limits{}.new_sessions_per_host;
  options.limits.new_sessions_per_host_network = Limits{}.new_sessions_per_host_network;
  options.limits.sessions_per_host = 1000;
  options.limits.sessions_per_controller = 1000;
  start(options);
  run([&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    auto host = co_await hand_peer(PeerRole::Host, "127.0.0.1", stingy_transport(), registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    // A frame every 50 ms: slower than the Incoming frames the flood is
    // granted come.
    bool flooding = true;
    auto reader = base::spawn(ex, [&]() -> Awaitable<void> {
      Bytes body;
      for (;;) {
        auto got = co_await link::relay::read_frame(host.control_recv, body, proto::kServerFrameLimit);
        if (!got || !*got) co_return;
        co_await pause(50ms);
      }
    });
    std::size_t busy = 0;
    std::vector<base::TaskHandle> flood;
    std::vector<HandPeer> flooders;
    for (int i = 0; i < 8; ++i) {
      flooders.push_back(co_await hand_peer(PeerRole::Controller, fmt::format("127.6.0.{}", i + 1).c_str()));
    }
    for (auto& f : flooders) {
      // Its first ask makes the network one that has asked lately.
      (void)co_await ask(f, 1, code);
      flood.push_back(base::spawn(ex, [&, &f = f]() -> Awaitable<void> {
        for (std::uint32_t req = 2; flooding; ++req) {
          ServerRequest connect{ServerRequest::Connect{req, code, std::nullopt, Bytes(proto::kHandshakeMessageLimit, 7)}};
          if (!co_await link::relay::write_frame(f.control_send, connect)) co_return;
          const auto r = std::get<ServerMsg::ConnectResult>((co_await next_msg(f)).value);
          if (r.reason == std::uint32_t(RelayRefusal::HostBusy)) ++busy;
          co_await pause(25ms);
        }
      }));
    }
    for (int i = 0; i < 2000 && busy < 16; ++i) co_await pause(5ms);
    EXPECT_GE(busy, 16u) << "the flood fills what it may of the host's queue";
    for (int i = 0; i < 5; ++i) {
      auto newcomer = co_await hand_peer(PeerRole::Controller, fmt::format("127.7.0.{}", i + 1).c_str());
      const auto r = co_await ask(newcomer, 1, code);
      EXPECT_TRUE(r.grant) << "newcomer " << i << " refused with reason " << r.reason.value_or(99);
      co_await pause(100ms);
    }
    auto oversized = co_await hand_peer(PeerRole::Controller, "127.7.1.1");
    ServerRequest connect{ServerRequest::Connect{1, code, std::nullopt, Bytes(proto::kHandshakeMessageLimit + 1, 7)}};
    EXPECT_TRUE(co_await link::relay::write_frame(oversized.control_send, connect));
    auto why = co_await base::with_timeout(base::system_clock(), 15s, oversized.connection.closed());
    const auto* lost = why ? why->find<quic::ConnectionLost>() : nullptr;
    EXPECT_TRUE(lost && !lost->idle) << "a Connect carrying more than a first handshake message drops its peer";
    flooding = false;
    for (auto& t : flood) co_await t.wait();
    host.connection.close(0, "");
    co_await reader.wait();
  });
}

// A host that doesn't read: once its control stream holds as much as it
// may and its queue is full, Connects to it are refused as busy, and it is
// dropped only when its stream has taken nothing for kAnswerWait.
TEST_F(RelayHostileTest, AHostThatDoesntReadIsRefusedAsBusyAndDroppedOnlyOnceItHasTakenNothingForTheWait) {
  auto options = loose();
  options.clock = &clock;
  options.limits.sessions_per_host = 1000;
  options.limits.sessions_per_controller = 1000;
  start(options);
  run([&]() -> Awaitable<void> {
    co_await pause(10ms);
    const auto idle_sleepers = clock.sleepers();  // the relay's sweeps
    auto host = co_await hand_peer(PeerRole::Host, "127.0.0.1", stingy_transport(), registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    auto ctl = co_await hand_peer(PeerRole::Controller, "127.0.0.2");
    // Incoming frames of 16 KiB each: a few fill what its stream may hold,
    // then its queue fills, in bytes: for a network that has asked lately,
    // all but the part kept for newcomers.
    std::size_t granted = 0, busy = 0;
    for (std::uint32_t req = 1; req <= 2 * kControlQueue && busy == 0; ++req) {
      ServerRequest connect{ServerRequest::Connect{req, code, std::nullopt, Bytes(16 * 1024, 7)}};
      EXPECT_TRUE(co_await link::relay::write_frame(ctl.control_send, connect));
      const auto r = std::get<ServerMsg::ConnectResult>((co_await next_msg(ctl)).value);
      if (r.grant) ++granted;
      if (r.reason == std::uint32_t(RelayRefusal::HostBusy)) ++busy;
    }
    EXPECT_EQ(busy, 1u) << "a full queue refuses as busy";
    EXPECT_GE(granted, kControlQueueBytes / 2 / (16 * 1024 + 128));
    EXPECT_GT(clock.sleepers(), idle_sleepers) << "its writer waits for room";
    clock.advance(kAnswerWait - 1ms);
    co_await pause(50ms);
    EXPECT_FALSE(co_await host.connection.close_error()) << "not yet";
    clock.advance(1ms);
    auto why = co_await base::with_timeout(base::system_clock(), 15s, host.connection.closed());
    EXPECT_TRUE(why) << "the host is dropped";
    if (why) {
      EXPECT_NE(why->chain_text().find("control stream backlog"), std::string::npos) << why->chain_text();
    }
  });
}

// Several receivers of one host, from two networks, that give the relay no
// stream for the host's lanes, each within its session's budget: between
// them they hold no more of the host's window at the relay than leaves a
// reading session of the host its share. (The relay's clock stands still
// but for the sweeps, so the lanes wait for their streams for good.)
TEST_F(RelayHostileTest, SeveralStalledReceiversLeaveAReadingSessionOfTheirHostItsShare) {
  auto options = loose();
  options.clock = &clock;
  options.lane_budget.stalled_after = 50ms;
  // The host's window at the relay and its sender's bound smaller than by
  // default, so that eight stalled sessions, each within its own budget,
  // fill the window between them: 8 MiB, and 3 MiB, below the half that
  // must be free before the relay hands the window back by a quarter of
  // that half, as the defaults are, for the session that reads.
  options.transport.receive_window = 8 << 20;
  options.lane_budget.sender_held_bytes = 3 << 20;
  start(options);
  run([&]() -> Awaitable<void> {
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    auto no_streams = stingy_transport();
    no_streams.max_remote_uni_streams = 0;
    std::vector<HandPeer> stalled;
    std::vector<std::uint64_t> stuck_sids;
    for (int i = 0; i < 8; ++i) {
      stalled.push_back(co_await hand_peer(PeerRole::Controller, i % 2 ? "127.0.0.2" : "127.0.0.3", no_streams));
      stuck_sids.push_back((co_await ask(stalled.back(), 1, code)).grant.value().session_id);
      (void)co_await next_msg(host);  // Incoming
    }
    auto reading = co_await peer(PeerRole::Controller);
    const auto live_sid = (co_await ask(reading, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);

    // Six lanes for each stalled session, each a lane's first window of
    // bytes, all the relay takes of a lane it has no stream for.
    auto ex = co_await base::asio::this_coro::executor;
    struct Stuck {
      quic::SendStream out;
      bool stopped = false;
    };
    std::list<Stuck> stuck;
    bool all_sent = false;
    base::TaskGroup sending(ex);
    sending.spawn([&]() -> Awaitable<void> {
      Bytes frame(options.transport.stream_receive_window, 0x5A);
      for (int lane = 0; lane < 6; ++lane) {
        for (const auto sid : stuck_sids) {
          auto out = co_await host.connection.open_uni();
          EXPECT_TRUE(out);
          if (!out) co_return;
          const auto h = proto::encode_lane_header(sid, proto::LaneKind::video(0));
          std::copy(h.begin(), h.end(), frame.begin());
          (void)co_await out->write(frame);  // a lane the relay refused fails: the host drops that frame
          auto& kept = stuck.emplace_back(Stuck{std::move(*out)});
          sending.spawn([&kept]() -> Awaitable<void> { kept.stopped = !co_await kept.out.done(); });
        }
      }
      all_sent = true;
    });
    // The relay has seen them all once each lane was refused or cut there,
    // or waits there with all its bytes acknowledged.
    const auto stopped = [&] {
      return static_cast<std::size_t>(std::ranges::count_if(stuck, [](const Stuck& l) { return l.stopped; }));
    };
    const auto seen = [&] {
      return all_sent && relay->lanes_waiting() + stopped() == stuck.size() &&
             std::ranges::all_of(stuck, [](const Stuck& l) { return l.stopped || l.out.held() == 0; });
    };
    // What reaches the relay, as the host sees it: settled once it stays
    // the same for a few polls.
    const auto reached = [&] {
      std::size_t unacked = 0;
      for (const auto& l : stuck) unacked += l.stopped ? 0 : l.out.held();
      return std::tuple(stuck.size(), stopped(), relay->lanes_waiting(), unacked);
    };
    // A sweep each time what the lanes hold at the relay has settled, until
    // it has seen them all; then the sweeps of the next half second judge
    // the last of them. Their own wait for a stream never ends them.
    const auto from = clock.now();
    for (int i = 0; i < 400 && !seen(); ++i) {
      auto last = reached();
      for (int calm = 0, j = 0; calm < 3 && j < 1000 && !seen(); ++j) {
        co_await pause(10ms);
        const auto now = reached();
        calm = now == last ? calm + 1 : 0;
        last = now;
      }
      if (!seen()) co_await sweep();
    }
    EXPECT_TRUE(seen()) << relay->lanes_waiting() << " lanes wait at the relay, " << stopped() << " stopped of "
                        << stuck.size();
    co_await sweep_for(options.lane_budget.held_after);
    EXPECT_LT(clock.now() - from, kOpenLaneWait) << "lanes were cut by their wait for a stream, not by the budget";
    co_await lanes_arrive_in_turn(host.connection, reading.connection, live_sid, 4, 512 * 1024);
    for (auto& l : stuck) l.out.reset(0);
    co_await sending.close();
  });
}

// Sessions of a host whose receivers are slow, not stalled (the relay's
// clock moves a second: long enough for the sender's bound to count their
// lanes, short of a stall), their lanes waiting with a first window each of
// the host's window at the relay: together more than half of it, within
// what the sender's bound lets them hold, so none is cut. A session of the
// same host that reads then carries more than the rest of the window, lane
// after lane, at the relay's defaults: the window the relay hands back as
// it reads is the reading session's, however long the slow lanes wait.
TEST_F(RelayHostileTest, SlowSessionsWithinTheirSendersBoundLeaveAReadingSessionOfTheirHostMoving) {
  auto options = loose();
  options.clock = &clock;
  start(options);
  const auto& t = options.transport;
  run([&]() -> Awaitable<void> {
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    auto no_streams = stingy_transport();
    no_streams.max_remote_uni_streams = 0;
    std::vector<HandPeer> slow;
    std::vector<std::uint64_t> slow_sids;
    for (int i = 0; i < 8; ++i) {
      slow.push_back(co_await hand_peer(PeerRole::Controller, fmt::format("127.0.0.{}", i + 2).c_str(), no_streams));
      slow_sids.push_back((co_await ask(slow.back(), 1, code)).grant.value().session_id);
      (void)co_await next_msg(host);  // Incoming
    }
    auto reading = co_await peer(PeerRole::Controller);
    const auto live_sid = (co_await ask(reading, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);

    // A lane's first window short of the sender's bound.
    const auto lanes = options.lane_budget.sender_held_bytes / t.stream_receive_window - 1;
    std::vector<quic::SendStream> waiting;
    Bytes frame(t.stream_receive_window + 64 * 1024, 0x5A);
    for (std::uint64_t lane = 0; lane < lanes; ++lane) {
      auto out = co_await host.connection.open_uni();
      EXPECT_TRUE(out);
      const auto h = proto::encode_lane_header(slow_sids[lane % slow_sids.size()], proto::LaneKind::file());
      std::copy(h.begin(), h.end(), frame.begin());
      (void)co_await out->write(frame);
      waiting.push_back(std::move(*out));
    }
    // Every slow lane waits at the relay, then waits there a second.
    co_await lanes_wait_at_the_relay(lanes);
    co_await sweep_for(1s);
    // Lane after lane, more than the window the slow lanes leave.
    const std::size_t lane_bytes = 4 << 20;
    const auto rounds = (t.receive_window - lanes * t.stream_receive_window) / lane_bytes + 4;
    co_await lanes_arrive_in_turn(host.connection, reading.connection, live_sid, rounds, lane_bytes);
    EXPECT_GE(relay->heaviest_connection().lanes, lanes) << "no slow lane was cut";
  },
      120s);
}

// A host copying two files to each of two readers, whose lanes first
// carried enough that the relay's window for each grew to its most; then
// the readers pause for 2 s (past the wait after which the sender's bound
// counts their lanes, short of a stall) while each lane sends a little
// more. The relay has read all of it and holds only what waits to go out,
// so the lanes count at what they hold unread, nothing, not at the window
// they grew to, which together would pass the bound: no lane is cut, and
// once the readers read again every byte arrives. (The relay's windows and
// the sender's bound are lowered, so that few bytes show it; the relay's
// clock moves only once it has read all that was sent.)
TEST_F(RelayHostileTest, LanesWhoseWindowsGrewCountAtWhatTheyHoldWhileTheirReadersPause) {
  auto options = loose();
  options.clock = &clock;
  options.transport.stream_receive_window = 32 * 1024;
  options.transport.stream_receive_window_max = 256 * 1024;
  // Two lanes' grown windows: four would pass it.
  options.lane_budget.sender_held_bytes = 2 * options.transport.stream_receive_window_max;
  start(options);
  run([&]() -> Awaitable<void> {
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    // Readers whose windows take less than a lane sends while they pause.
    quic::TransportConfig reader_windows;
    reader_windows.stream_receive_window = 16 * 1024;
    std::vector<HandPeer> readers;
    std::vector<std::uint64_t> sids;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
      readers.push_back(co_await hand_peer(PeerRole::Controller, from, reader_windows));
      sids.push_back((co_await ask(readers.back(), 1, code)).grant.value().session_id);
      (void)co_await next_msg(host);  // Incoming
    }
    constexpr std::size_t kLanesEach = 2;
    // Past half the most a window grows to: the relay's window for the lane
    // has grown to that most once it has read them.
    const std::size_t first = options.transport.stream_receive_window_max / 2;
    constexpr std::size_t kMore = 32 * 1024;
    struct Lane {
      quic::SendStream out;
      quic::RecvStream in;
      std::uint8_t fill = 0;
    };
    std::list<Lane> lanes;
    // Each lane's header and first bytes, read whole by its reader.
    for (std::size_t r = 0; r < readers.size(); ++r) {
      for (std::size_t i = 0; i < kLanesEach; ++i) {
        auto& lane = lanes.emplace_back();
        lane.fill = static_cast<std::uint8_t>(lanes.size());
        auto out = co_await host.connection.open_uni();
        EXPECT_TRUE(out);
        if (!out) co_return;
        lane.out = std::move(*out);
        const auto bytes = lane_of(sids[r], proto::LaneKind::file(), first, lane.fill);
        EXPECT_TRUE(co_await lane.out.write(bytes));
        auto in = co_await base::with_timeout(base::system_clock(), 15s, readers[r].connection.accept_uni());
        EXPECT_TRUE(in && *in) << "lane " << lanes.size() << " reaches its reader";
        if (!in || !*in) co_return;
        lane.in = std::move(*in);
        Bytes got(bytes.size());
        EXPECT_TRUE(co_await lane.in.read_exact(got));
        EXPECT_EQ(got, bytes);
      }
    }
    // The relay has heard each reader take them all.
    EXPECT_TRUE(co_await until([&] { return relay->lane_bytes_on_their_way() == 0; })) << lanes_at_the_relay();

    // The readers pause; each lane sends a little more, which their windows
    // don't take whole. The relay has read all of it, and each lane waits
    // for its reader with the rest unsent.
    for (auto& lane : lanes) EXPECT_TRUE(co_await lane.out.write(Bytes(kMore, lane.fill)));
    const auto seen = [&] {
      return relay->lanes_waiting() == lanes.size() && relay->lane_bytes_on_their_way() == 0 &&
             std::ranges::all_of(lanes, [](const Lane& l) { return l.out.held() == 0; });
    };
    EXPECT_TRUE(co_await until(seen)) << lanes_at_the_relay();
    // Two seconds, short of a stall.
    for (int i = 0; i < 8; ++i) co_await step(250ms);
    EXPECT_EQ(relay->lanes_carried(), lanes.size()) << "lanes of readers that paused were cut";

    // They read again, the host ends its lanes, and every byte arrives.
    for (auto& lane : lanes) {
      lane.out.finish();
      auto rest = co_await base::with_timeout(base::system_clock(), 15s, lane.in.read_to_end(2 * kMore));
      EXPECT_TRUE(rest) << "lane " << int{lane.fill} << " carried to its end: " << rest.error().chain_text();
      if (rest) {
        EXPECT_EQ(*rest, Bytes(kMore, lane.fill));
      }
    }
  });
}

// A receiver that gives the relay no stream for its lanes: the lanes the
// relay cuts while they wait for one give their sender its streams back at
// once, so that a host allowed few streams still opens lanes for a session
// that reads. (The relay's clock moves only for its sweeps: a lane waits for
// its stream for good.)
TEST_F(RelayHostileTest, LanesCutWhileWaitingForAStreamGiveTheSenderItsStreamsBack) {
  auto options = loose();
  options.clock = &clock;
  options.lane_budget.stalled_after = 50ms;
  options.transport.max_remote_uni_streams = 6;
  start(options);
  run([&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    auto no_streams = stingy_transport();
    no_streams.max_remote_uni_streams = 0;
    auto stalled = co_await hand_peer(PeerRole::Controller, "127.0.0.2", no_streams);
    auto reading = co_await peer(PeerRole::Controller);
    const auto stuck_sid = (co_await ask(stalled, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);
    const auto live_sid = (co_await ask(reading, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);

    // Twice as many lanes as the host may open at once, each small.
    std::size_t opened = 0;
    auto stuck = base::spawn(ex, [&]() -> Awaitable<void> {
      std::vector<quic::SendStream> lanes;
      for (int lane = 0; lane < 12; ++lane) {
        auto out = co_await host.connection.open_uni();
        if (!out) co_return;
        const auto bytes = video_lane(stuck_sid, 1024, 0x5A);
        (void)co_await out->write(bytes);
        lanes.push_back(std::move(*out));
        ++opened;
      }
      for (;;) co_await pause(1s);  // holds its streams
    });
    for (int step = 0; step < 40 && opened < 12; ++step) {
      co_await pause(20ms);
      clock.advance(100ms);
    }
    EXPECT_EQ(opened, 12u) << "the host got its streams back";
    auto out = co_await base::with_timeout(base::system_clock(), 5s, host.connection.open_uni());
    EXPECT_TRUE(out) << "a stream for the session that reads";
    if (out) {
      const auto bytes = video_lane(live_sid, 64 * 1024, 0x11);
      EXPECT_TRUE(co_await out->write(bytes));
      out->finish();
      auto in = co_await reading.connection.accept_uni();
      EXPECT_TRUE(in);
      if (in) {
        auto all = co_await base::with_timeout(base::system_clock(), 15s, in->read_to_end(1 << 20));
        EXPECT_TRUE(all && all->size() == bytes.size());
      }
    }
    stuck.cancel();
    co_await stuck.wait();
  });
}

// A receiver whose windows take whole small lanes far slower than they
// come: each lane's sender ends at once, and its bytes wait in the relay.
// While its connection takes the first bytes of each new lane it is slow,
// not stalled, and no lane is refused or cut. Once its window is full it
// takes nothing: its waiting lanes count in their session's budget until
// their bytes have gone out, so the next lanes are refused soon after and
// those beyond the budget cut, rather than the relay taking every lane while
// the sender spends its link on lanes no one takes.
TEST_F(RelayHostileTest, SmallLanesWaitingForTheirReceiverCountInTheBudgetOnceTheirSenderEnded) {
  auto options = loose();
  options.clock = &clock;
  options.lane_budget.stalled_after = 1s;
  start(options);
  run([&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    const auto windows = stingy_transport();
    // The lanes whose first bytes its connection's window takes.
    const std::size_t taking = windows.receive_window / windows.stream_receive_window;
    auto slow = co_await hand_peer(PeerRole::Controller, "127.0.0.2", windows);
    const auto sid = (co_await ask(slow, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);  // Incoming
    // Every lane the relay carries to it is seen there, those it cuts as
    // they are reset; it reads none of them.
    WatchedLanes lanes_seen(ex, slow.connection);
    auto& offered = lanes_seen.offered;
    const std::size_t& cut = lanes_seen.cut;
    constexpr std::size_t kLanes = 32;
    constexpr auto kStep = 300ms;  // a sweep after each lane notes what the receiver took
    std::vector<quic::SendStream> sent;
    // The relay has read every lane sent and refused it, or holds all of it
    // waiting for the receiver; and it has heard the receiver acknowledge
    // all that its windows took.
    const auto seen = [&] {
      return relay->lane_headers_read() == sent.size() && relay->ended_lanes_waiting() == relay->lanes_carried() &&
             relay->lane_bytes_on_their_way() == 0;
    };
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      auto out = co_await host.connection.open_uni();
      EXPECT_TRUE(out);
      if (!out) break;
      const auto bytes = video_lane(sid, 8 * 1024, 0x5A);
      (void)co_await out->write(bytes);
      out->finish();
      sent.push_back(std::move(*out));
      if (lane < taking) {
        for (int i = 0; i < 250 && offered.size() <= lane; ++i) co_await pause(20ms);
        EXPECT_EQ(offered.size(), lane + 1) << "a lane of a receiver that takes is carried";
        EXPECT_EQ(cut, 0u) << "a lane of a receiver that takes is kept";
      }
      if (!co_await until(seen)) {
        ADD_FAILURE() << "the relay didn't see lane " << lane << " or what the receiver took: " << lanes_at_the_relay();
        break;
      }
      co_await step(kStep);
    }
    // Stalled, the session keeps its budget of lanes, the oldest; the sweeps
    // cut the rest, and the receiver sees them reset.
    for (int i = 0; i < 40 && relay->lanes_carried() > options.lane_budget.lanes; ++i) co_await step(kStep);
    EXPECT_EQ(relay->lanes_carried(), options.lane_budget.lanes);
    (void)co_await until([&] { return offered.size() - cut <= options.lane_budget.lanes; });
    EXPECT_EQ(offered.size() - cut, options.lane_budget.lanes);
    // Carried: those its window took, those until it counts as stalled, and
    // a few for the sweeps' pace; the others are refused.
    const std::size_t stalling = options.lane_budget.stalled_after / kStep + 1;
    EXPECT_LE(offered.size(), taking + stalling + 4) << "lanes of a receiver that takes nothing are refused";
    co_await lanes_seen.close();
  });
}

// Lanes whose sender sends 100 KiB of each and then pauses, ending none,
// each far below what a lane may leave waiting before the relay stops
// reading it. Toward a receiver that takes none of them, their bytes wait in
// the relay while the lanes wait for their sender: they count in the
// session's budget as those of ended lanes do, so that once the receiver is
// stalled its session keeps its budget of lanes, the others cut or refused.
// Toward a receiver that takes every byte, the paused lanes hold nothing for
// it and count nothing: stalled only for want of anything to take, it keeps
// every lane. (The relay's clock moves only between lanes and at the end.)
class RelayPausedLanesTest : public RelayHostileTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayPausedLanesTest, PausedLanesCountInTheBudgetWhileTheirBytesWaitForTheReceiver) {
  const bool reads = GetParam();
  auto options = loose();
  options.clock = &clock;
  options.lane_budget.stalled_after = 1s;
  options.lane_budget.stalled_bytes = 64 << 20;  // the number of lanes binds, not their share of the window
  start(options);
  run([&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    auto ctl =
        co_await hand_peer(PeerRole::Controller, "127.0.0.2", reads ? quic::TransportConfig{} : stingy_transport());
    const auto sid = (co_await ask(ctl, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);  // Incoming
    constexpr std::size_t kLanes = 32;  // together below the relay's send window toward the controller
    constexpr std::size_t kBytes = 100 * 1024;
    constexpr auto kStep = 300ms;
    const std::size_t lane_size = video_lane(sid, kBytes, 0x5A).size();
    // Every lane the relay carries is seen, those it cuts as they are reset.
    WatchedLanes lanes_seen(ex, ctl.connection, reads ? lane_size : 0);
    auto& offered = lanes_seen.offered;
    const std::size_t& cut = lanes_seen.cut;
    const std::size_t& taken = lanes_seen.taken;
    // Kept open: dropped, they would end. A lane the relay refused or cut
    // is seen stopped.
    struct Sent {
      quic::SendStream out;
      bool stopped = false;
    };
    std::list<Sent> sent;
    base::TaskGroup watching(ex);
    // The relay has read every lane sent, and refused it or read all of it;
    // it waits for the receiver there (for one that reads, for the sender),
    // and has heard the receiver acknowledge all that its windows took.
    const auto seen = [&] {
      const bool all_in = std::ranges::all_of(sent, [](const Sent& l) { return l.stopped || l.out.held() == 0; });
      return all_in && relay->lane_headers_read() == sent.size() && relay->lane_bytes_on_their_way() == 0 &&
             relay->lanes_waiting() == (reads ? 0 : relay->lanes_carried());
    };
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      auto out = co_await host.connection.open_uni();
      EXPECT_TRUE(out);
      if (!out) break;
      (void)co_await out->write(video_lane(sid, kBytes, 0x5A));  // a refused lane fails
      auto& kept = sent.emplace_back(Sent{std::move(*out)});
      watching.spawn([&kept]() -> Awaitable<void> { kept.stopped = !co_await kept.out.done(); });
      if (reads) {
        for (int i = 0; i < 500 && taken <= lane; ++i) co_await pause(20ms);
        EXPECT_EQ(taken, lane + 1) << "a receiver that reads takes each lane";
      }
      if (!co_await until(seen)) {
        ADD_FAILURE() << "the relay didn't see lane " << lane << " or what the receiver took: " << lanes_at_the_relay();
        break;
      }
      co_await step(kStep);
    }
    if (reads) {
      // Well past the stall.
      for (int i = 0; i < 20; ++i) co_await step(kStep);
      EXPECT_EQ(offered.size(), kLanes);
      EXPECT_EQ(cut, 0u) << "lanes that hold nothing for their receiver are kept";
    } else {
      // Until it is down to its budget, the oldest lanes; the receiver sees
      // the others reset.
      for (int i = 0; i < 40 && relay->lanes_carried() > options.lane_budget.lanes; ++i) co_await step(kStep);
      EXPECT_EQ(relay->lanes_carried(), options.lane_budget.lanes);
      (void)co_await until([&] { return offered.size() - cut <= options.lane_budget.lanes; });
      EXPECT_EQ(offered.size() - cut, options.lane_budget.lanes);
      EXPECT_LT(offered.size(), kLanes) << "lanes of a receiver that takes nothing are refused";
    }
    for (auto& l : sent) l.out.reset(0);
    co_await watching.close();
    co_await lanes_seen.close();
  });
}

INSTANTIATE_TEST_SUITE_P(TakingNothingOrAll, RelayPausedLanesTest, ::testing::Bool());

// A controller that reads no byte of its lanes yet asks the relay something
// every 4 s and reads the answers: its control stream moves, its lanes
// don't, so it is stalled like one that asks nothing, and its session keeps
// its budget of lanes, the rest cut. (The relay's clock moves only while
// nothing is under way.)
TEST_F(RelayHostileTest, AReceiverThatAsksEveryFewSecondsButTakesNoLaneByteIsStalled) {
  auto options = loose();
  options.clock = &clock;
  start(options);
  run([&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    // Its connection's window leaves room for the answers beside the lanes'
    // first bytes.
    auto windows = stingy_transport();
    windows.receive_window = 64 * 1024;
    auto ctl = co_await hand_peer(PeerRole::Controller, "127.0.0.2", windows);
    const auto sid = (co_await ask(ctl, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);  // Incoming
    WatchedLanes lanes_seen(ex, ctl.connection);
    auto& offered = lanes_seen.offered;
    const std::size_t& cut = lanes_seen.cut;
    // Twice the session's budget of lanes, each ended by its sender; the
    // controller's windows take the first bytes of each, and no more.
    const std::size_t lanes = 2 * options.lane_budget.lanes;
    std::vector<quic::SendStream> sent;
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      auto out = co_await host.connection.open_uni();
      EXPECT_TRUE(out);
      if (!out) co_return;
      (void)co_await out->write(video_lane(sid, 8 * 1024, 0x5A));
      out->finish();
      sent.push_back(std::move(*out));
    }
    for (int i = 0; i < 500 && offered.size() < lanes; ++i) co_await pause(20ms);
    EXPECT_EQ(offered.size(), lanes);
    co_await pause(200ms);  // the relay hears what the controller's windows took
    // A minute of the relay's clock, a Connect every 4 s, until the session
    // is down to its budget.
    std::uint32_t req = 2;
    for (int step = 1; step <= 240 && offered.size() - cut > options.lane_budget.lanes; ++step) {
      clock.advance(250ms);
      co_await pause(20ms);
      if (step % 16 == 0) (void)co_await ask(ctl, req++, code);
    }
    EXPECT_EQ(offered.size() - cut, options.lane_budget.lanes) << "asking is no progress on the lanes";
    co_await lanes_seen.close();
  });
}

// Sends one video lane of `sid` from `host` and reads it whole at `ctl`.
template <class Peer>
Awaitable<bool> video_round(RelayConnection& host, Peer& ctl, std::uint64_t sid, std::size_t size) {
  auto out = co_await host.connection.open_uni();
  if (!out) co_return false;
  const auto bytes = video_lane(sid, size, 0x11);
  if (!co_await out->write(bytes)) co_return false;
  out->finish();
  auto in = co_await base::with_timeout(base::system_clock(), 15s, ctl.connection.accept_uni());
  if (!in || !*in) co_return false;
  auto all = co_await base::with_timeout(base::system_clock(), 15s, in->read_to_end(1 << 20));
  co_return all && all->size() == bytes.size();
}

// A controller that takes a file lane and never reads it, while its screen
// keeps changing: the lane holds its share of the host's window and waits for
// good, yet the receiver takes every video lane, so it is not stalled and the
// session's lanes go on for minutes; when the host gives up the lane (as it
// does after its write limit) the relay lets it go at once, the receiver told
// the host's code. (The relay's clock moves only between rounds.)
TEST_F(RelayHostileTest, AnUnreadLaneCostsOnlyThatLane) {
  auto options = loose();
  options.clock = &clock;
  start(options);
  run([&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    quic::TransportConfig windows;
    windows.stream_receive_window = 512 * 1024;  // the unread lane's bytes hold the relay's share
    auto ctl = co_await hand_peer(PeerRole::Controller, "127.0.0.1", windows);
    const auto sid = (co_await ask(ctl, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);  // Incoming

    auto file = co_await host.connection.open_uni();
    EXPECT_TRUE(file);
    if (!file) co_return;
    const auto unread = lane_of(sid, proto::LaneKind::file(), 3 << 19, 0x5A);
    auto writing = base::spawn(ex, [&]() -> Awaitable<void> { (void)co_await file->write(unread); });
    auto claimed = co_await base::with_timeout(base::system_clock(), 15s, ctl.connection.accept_uni());
    EXPECT_TRUE(claimed && *claimed) << "the file lane reaches the controller";
    if (!claimed || !*claimed) co_return;
    quic::RecvStream never_read = std::move(*claimed);

    for (int round = 0; round < 40; ++round) {
      const bool carried = co_await video_round(host, ctl, sid, 64 * 1024);
      EXPECT_TRUE(carried) << "video lane of second " << round * 3 << " after the file lane's claim";
      if (!carried) co_return;
      co_await pause(50ms);  // the relay hears the acknowledgements
      clock.advance(3s);
    }

    // The host breaks the lane: the receiver, still reading nothing of it,
    // hears it at once.
    constexpr std::uint64_t kBroke = 17;
    file->reset(kBroke);
    auto reset = co_await base::with_timeout(base::system_clock(), 15s, never_read.reset_code());
    EXPECT_TRUE(reset && *reset == kBroke) << "the relay let the broken lane go";
    EXPECT_TRUE(co_await video_round(host, ctl, sid, 64 * 1024)) << "the session goes on";
    writing.cancel();
    co_await writing.wait();
  });
}

// A receiver that takes nothing: its lane that holds more than the session's
// budget of its sender's window stalls, and the session's next lane is
// refused; once the host resets that lane, the relay lets it go at once and
// the session's next lane is carried, though its receiver still reads
// nothing. (The relay's clock moves only while nothing is under way.)
TEST_F(RelayHostileTest, ALaneItsSenderResetsIsLetGoAtOnce) {
  auto options = loose();
  options.clock = &clock;
  // Less than the relay reads of a lane before it waits for the receiver.
  options.lane_budget.stalled_bytes = 256 * 1024;
  start(options);
  run([&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    auto stalled = co_await hand_peer(PeerRole::Controller, "127.0.0.2", stingy_transport());
    const auto sid = (co_await ask(stalled, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);  // Incoming
    std::vector<quic::RecvStream> offered;
    auto accept = base::spawn(ex, [&]() -> Awaitable<void> {
      for (;;) {
        auto in = co_await stalled.connection.accept_uni();
        if (!in) co_return;
        offered.push_back(std::move(*in));
      }
    });
    const auto lane = [&](std::size_t size) -> Awaitable<std::optional<quic::SendStream>> {
      auto out = co_await host.connection.open_uni();
      EXPECT_TRUE(out);
      if (!out) co_return std::nullopt;
      (void)co_await out->write(video_lane(sid, size, 0x5A));
      co_return std::move(*out);
    };
    auto big = co_await lane(3 << 19);
    if (!big) co_return;
    // The receiver acknowledged all its window takes of the lane, and the
    // relay took what its windows let in: it holds as much as it reads of a
    // lane ahead of its receiver, and waits.
    const auto window = stingy_transport().stream_receive_window;
    const auto ahead = RelayOptions{}.lane_unsent;
    for (int i = 0; i < 30000 && (relay->lane_bytes_acked() < window || relay->lane_bytes_held() < ahead); ++i) {
      co_await pause(2ms);
    }
    EXPECT_EQ(relay->lane_bytes_acked(), window) << "the receiver acknowledged its window of the lane";
    EXPECT_GE(relay->lane_bytes_held(), ahead) << "the relay read the lane as far as it reads ahead";
    co_await lanes_wait_at_the_relay(1);
    co_await sweep();  // notes all the receiver took, so the stall counts from here
    co_await sweep_for(options.lane_budget.stalled_after + 1s);  // stalled, and swept so
    auto refused = co_await lane(512);
    if (!refused) co_return;
    auto done = co_await base::with_timeout(base::system_clock(), 15s, refused->done());
    EXPECT_TRUE(!done && done.error().has<quic::StreamStopped>()) << "the session is at its budget";

    big->reset(17);
    // The relay sees the reset: the lane no longer waits, with no sweep to
    // let it go.
    for (int i = 0; i < 30000 && relay->lanes_waiting() > 0; ++i) co_await pause(2ms);
    EXPECT_EQ(relay->lanes_waiting(), 0u) << "the relay let the lane its sender reset go";
    const std::size_t before = offered.size();
    auto next = co_await lane(512);
    if (!next) co_return;
    for (int i = 0; i < 7500 && offered.size() == before; ++i) co_await pause(2ms);
    EXPECT_GT(offered.size(), before) << "the session's next lane is carried once its sender let the stalled one go";
    accept.cancel();
    co_await accept.wait();
  });
}

TEST_F(RelayHostileTest, ConnectionsFromOneNetworkCantKeepAHostBusyForAnother) {
  start(loose());
  run([&]() -> Awaitable<void> {
    auto host = co_await peer(PeerRole::Host, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    std::vector<RelayConnection> hogs;
    for (int i = 0; i < 4; ++i) hogs.push_back(co_await peer(PeerRole::Controller));
    // Each connection asks for as many sessions as one connection may
    // hold, and keeps them.
    std::size_t granted = 0;
    for (auto& hog : hogs) {
      for (std::uint32_t req = 1; req <= Limits{}.sessions_per_controller; ++req) {
        auto r = co_await ask(hog, req, code);
        if (r.grant) {
          ++granted;
        } else {
          EXPECT_EQ(r.reason, static_cast<std::uint32_t>(RelayRefusal::HostBusy));
        }
      }
    }
    EXPECT_EQ(granted, Limits{}.sessions_per_controller) << "one network's share, whatever its connections";
    auto other = co_await hand_peer(PeerRole::Controller, "127.0.0.2");
    auto r = co_await ask(other, 1, code);
    EXPECT_TRUE(r.grant) << "refused with reason " << r.reason.value_or(99);
  });
}

// A code whose host left is held for it alone, claimed only with its secret:
// the code of a host that can't keep it, and the code of one that asked to
// but shares its address with a host that took the network's whole burst of
// new codes (a short hold).
TEST_F(RelayHostileTest, AFreedCodeIsClaimedOnlyWithItsSecret) {
  // A clock that stands still: the network's rate of new codes doesn't
  // refill while the test spends it, however slowly the test runs.
  auto options = loose();
  options.clock = &clock;
  start(options);
  run([&]() -> Awaitable<void> {
    for (const bool burst_spent : {false, true}) {
      SCOPED_TRACE(burst_spent ? "a short hold" : "a host that can't keep its code");
      if (burst_spent) {
        // One connection registering again and again: each new code spends
        // the network's rate, and gives up the one before.
        auto taker = co_await peer(PeerRole::Host, registration());
        (void)co_await next_msg(taker);
        for (int i = 1; i < Limits{}.new_codes_per_address.burst; ++i) {
          EXPECT_TRUE(co_await link::relay::write_frame(taker.control_send, registration()));
          EXPECT_TRUE(std::holds_alternative<ServerMsg::Registered>((co_await next_msg(taker)).value));
        }
      }
      std::optional<RelayConnection> owner = co_await peer(PeerRole::Host, registration(std::nullopt, burst_spent));
      const auto reg = std::get<ServerMsg::Registered>((co_await next_msg(*owner)).value);
      EXPECT_EQ(reg.session_only.value_or(false), burst_spent) << "the host is told its code isn't kept";
      auto ctl = co_await peer(PeerRole::Controller);
      owner->connection.close(0, "");
      owner.reset();
      // The controller finds the host offline once the relay has seen it go.
      std::optional<std::uint32_t> reason;
      for (std::uint32_t req = 1; req < 500 && reason != std::uint32_t(RelayRefusal::HostOffline); ++req) {
        reason = (co_await ask(ctl, req, reg.code)).reason;
        if (reason != std::uint32_t(RelayRefusal::HostOffline)) co_await pause(5ms);
      }
      EXPECT_EQ(reason, std::uint32_t(RelayRefusal::HostOffline));

      auto wrong = reg.secret;
      auto bytes = wrong.span();
      Bytes flipped(bytes.begin(), bytes.end());
      flipped[0] ^= 1;
      const proto::RelaySecret forged(std::span<const std::uint8_t, 16>(flipped.data(), 16));
      auto squatter = co_await hand_peer(PeerRole::Host, "127.0.0.2", {},
                                         registration(proto::Credentials{reg.code, forged}, true));
      EXPECT_NE(std::get<ServerMsg::Registered>((co_await next_msg(squatter)).value).code, reg.code);

      auto back = co_await peer(PeerRole::Host, registration(proto::Credentials{reg.code, reg.secret}, burst_spent));
      const auto again = std::get<ServerMsg::Registered>((co_await next_msg(back)).value);
      EXPECT_EQ(again.code, reg.code);
      EXPECT_TRUE(std::holds_alternative<ServerMsg::HostOnline>((co_await next_msg(ctl)).value))
          << "the controller that waited hears the host is back";
      EXPECT_TRUE((co_await ask(ctl, 1000, reg.code)).grant);
    }
  });
}

// An office of 100 persistent hosts behind one address, at the relay's
// defaults, on a clock that stands still so that no rate refills: the first
// registrations spend the address's burst of new codes, the rest get short
// holds. After a restart of the relay, from its directory's file, every host
// comes back with its code and secret, and each is kept: the short holds
// taken back as the restarted relay's burst has room.
TEST_F(RelayHostileTest, AnOfficeBehindOneAddressComesBackKeptAfterARestart) {
  constexpr std::size_t kOffice = 100;
  const config::testing::ScratchDir folder;
  RelayOptions options;
  options.clock = &clock;
  options.directory_file = folder.path() / "relay-directory.db";
  start(options);
  std::vector<proto::Credentials> codes;
  // Hosts connected and registered, one after another.
  run_while_moving(
      [&]() -> Awaitable<void> {
        std::vector<RelayConnection> hosts;
        const auto watching = watch_progress([&] { return hosts.size() + codes.size(); });
        for (std::size_t i = 0; i < kOffice; ++i) {
          hosts.push_back(co_await peer(PeerRole::Host, registration()));
          const auto reg = std::get<ServerMsg::Registered>((co_await next_msg(hosts.back())).value);
          codes.push_back(proto::Credentials{reg.code, reg.secret});
        }
      },
      60s);
  start(options);
  run_while_moving(
      [&]() -> Awaitable<void> {
        std::vector<RelayConnection> hosts;
        std::size_t kept = 0, own = 0, registered = 0;
        const auto watching = watch_progress([&] { return hosts.size() + registered; });
        for (const auto& creds : codes) {
          hosts.push_back(co_await peer(PeerRole::Host, registration(creds)));
          const auto reg = std::get<ServerMsg::Registered>((co_await next_msg(hosts.back())).value);
          ++registered;
          own += reg.code == creds.code;
          kept += !reg.session_only.value_or(false);
        }
        EXPECT_EQ(own, kOffice) << "every host gets its own number back";
        EXPECT_EQ(kept, kOffice) << "every host's code is kept";
      },
      60s);
  stop();
}

// An office of 320 hosts behind one address, all coming at once, as they
// do when the relay restarts: all but the network's first few handshakes
// are answered with a Retry and come back together, proven. Each registers
// on its first try; after a restart all come back at once again, each with
// its own number. (The relay's clock stands still: no rate refills.)
TEST_F(RelayHostileTest, AnOfficeOf320BehindOneAddressComingAllAtOnceRegistersAndComesBackAfterARestart) {
  constexpr std::size_t kOffice = 320;
  const config::testing::ScratchDir folder;
  RelayOptions options;
  options.clock = &clock;
  options.directory_file = folder.path() / "relay-directory.db";
  std::vector<std::optional<proto::Credentials>> codes(kOffice);
  // Here the relay and all 320 hosts share one thread, so a host's
  // handshake waits behind the whole office's work, where a real host's
  // waits for the relay's part only. A host can't try again instead, as its
  // runner would after a timeout: each try is a new connection, which the
  // relay's pacer counts against the burst this test shows the office fits
  // in. So both ends wait as long as the run's own bound: a handshake gives
  // up only once the office has stood still as long as the test calls stuck.
  constexpr auto kStill = 60s;
  options.transport.idle_timeout = kStill;
  quic::TransportConfig patient;
  patient.idle_timeout = kStill;
  // Registers every host at once, with its code when it has one.
  const auto all_at_once = [&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    std::vector<std::optional<HandPeer>> hosts(kOffice);
    std::vector<std::optional<proto::Credentials>> got(kOffice);
    std::vector<std::string> refused;
    std::size_t connected = 0, answered = 0;
    const auto watching = watch_progress([&] { return connected + answered + refused.size(); });
    std::vector<base::TaskHandle> tasks;
    for (std::size_t i = 0; i < kOffice; ++i) {
      tasks.push_back(base::spawn(ex, [&, i]() -> Awaitable<void> {
        auto peer = co_await try_hand_peer(PeerRole::Host, "127.0.0.1", patient, registration(codes[i]));
        if (!peer) {
          refused.push_back(peer.error().chain_text());
          co_return;
        }
        hosts[i] = std::move(*peer);
        Bytes hello;
        if (auto read = co_await link::relay::read_frame(hosts[i]->control_recv, hello, proto::kServerFrameLimit);
            !read || !*read) {
          refused.push_back(read ? "no hello" : read.error().chain_text());
          co_return;
        }
        ++connected;
        auto msg = co_await next_msg(*hosts[i]);
        ++answered;
        if (auto* reg = std::get_if<ServerMsg::Registered>(&msg.value)) got[i] = proto::Credentials{reg->code, reg->secret};
      }));
    }
    for (auto& t : tasks) co_await t.wait();
    EXPECT_TRUE(refused.empty()) << refused.size() << " hosts whose connection or hello failed, as: "
                                 << refused.front();
    for (std::size_t i = 0; i < kOffice; ++i) {
      EXPECT_TRUE(got[i]) << "host " << i << " didn't register";
      if (codes[i] && got[i]) {
        EXPECT_EQ(got[i]->code, codes[i]->code) << "host " << i << " lost its number";
      }
      codes[i] = got[i];
    }
  };
  start(options);
  run_while_moving(all_at_once, kStill);
  start(options);
  run_while_moving(all_at_once, kStill);
  stop();
}

// A network at its share of a small relay gets no more, while another
// network of its prefix still does.
TEST_F(RelayHostileTest, ANetworkAtItsShareLeavesItsNeighboursTheirs) {
  RelayOptions options;
  options.connections.in_all = 4;  // one network's share: 1
  start(options);
  run([&]() -> Awaitable<void> {
    auto held = co_await peer(PeerRole::Controller);
    const link::relay::RelayServer server{quic::endpoint_text(relay->local_endpoint()), "desk", "TestOS",
                                          link::relay::FixedPin{fingerprint}};
    auto second = co_await link::relay::connect_relay(server, PeerRole::Controller, std::nullopt);
    EXPECT_FALSE(second) << "a network at its share gets no more";
    auto other = co_await hand_peer(PeerRole::Controller, "127.0.0.2");
    EXPECT_TRUE(other.connection);
  });
}

// Many networks of a few prefixes, 4 connections each, as many as the relay
// takes, one prefix after another, each to its share. A controller and a
// host from other prefixes are still answered.
TEST_F(RelayHostileTest, ManyNetworksOfAFewPrefixesLeaveOtherPrefixesTheirPlaces) {
  RelayOptions options;
  options.connections.in_all = 40;
  start(options);
  run([&]() -> Awaitable<void> {
    std::vector<HandPeer> held;
    for (int prefix = 1; prefix <= 3; ++prefix) {
      for (int network = 1; network <= 6; ++network) {
        const auto from = fmt::format("127.0.{}.{}", prefix, network);
        for (int i = 0; i < 4; ++i) {
          if (auto p = co_await try_hand_peer(PeerRole::Controller, from.c_str())) held.push_back(std::move(*p));
        }
      }
    }
    auto controller = co_await try_hand_peer(PeerRole::Controller, "127.0.4.1");
    EXPECT_TRUE(controller) << "a controller of another prefix is refused";
    auto host = co_await try_hand_peer(PeerRole::Host, "127.0.5.1", {}, registration());
    EXPECT_TRUE(host) << "a host of another prefix is refused";
    if (!controller || !host) co_return;
    Bytes body;
    auto hello = co_await link::relay::read_frame(controller->control_recv, body, proto::kServerFrameLimit);
    EXPECT_TRUE(hello && *hello) << "the controller hears the relay's hello";
    hello = co_await link::relay::read_frame(host->control_recv, body, proto::kServerFrameLimit);
    EXPECT_TRUE(hello && *hello);
    EXPECT_TRUE(std::holds_alternative<ServerMsg::Registered>((co_await next_msg(*host)).value))
        << "the host registers";
  });
}

// What a flood sends and what it saw the heap hold at most; shared by the
// test and the flood's task, which may outlive it by a moment.
struct Flood {
  std::vector<Bytes> packets;
  Forger forger;
  bool on = true;
  std::size_t most = 0;
};

// A new forged address for every other packet, until told to stop.
Awaitable<void> send_flood(std::shared_ptr<Flood> flood, quic::udp::endpoint to) {
  for (std::uint32_t sent = 0; flood->on; ++sent) {
    flood->forger.send(boost::asio::ip::make_address_v4(0x7F010000u + (sent / 2) % 60000 + 1), to,
                       flood->packets[sent % flood->packets.size()]);
    if (sent % 16 == 15) {
      boost::asio::steady_timer t(co_await base::asio::this_coro::executor, 2ms);
      co_await t.async_wait(base::asio::use_awaitable);
      flood->most = std::max(flood->most, allocated_bytes());
    }
  }
}

// First packets forged from hundreds of addresses, each a real client's that
// asks for a handshake: above the handshake rate the relay answers with a
// Retry that holds nothing, so what the flood makes it hold stays within the
// figure --help gives for unproven handshakes (here for a slower rate, so
// that a few hundred packets would exceed it), and a real client from an
// address the flood doesn't use connects and is served meanwhile.
TEST_F(RelayHostileTest, AFloodOfForgedFirstPacketsHoldsLittleAndKeepsNoClientOut) {
  RelayOptions options;
  options.handshakes = {{8, 4}, {2, 1}};
  start(options);
  const std::size_t figure = most_unproven_handshakes(options, false) * kUnprovenHandshakeBytes;
  run([&]() -> Awaitable<void> {
    auto flood = std::make_shared<Flood>();
    flood->packets = co_await first_packets(256);
    co_await pause(50ms);
    const std::size_t before = allocated_bytes();
    flood->most = before;
    const auto to = relay->local_endpoint();
    auto flooding = base::spawn(co_await base::asio::this_coro::executor, send_flood(flood, to));
    for (int i = 0; i < 60; ++i) {
      co_await pause(5ms);
      flood->most = std::max(flood->most, allocated_bytes());
    }
    EXPECT_LE(flood->most - before, figure) << "held by the flood, against the figure of --help";
    auto host = co_await peer(PeerRole::Host, registration());
    EXPECT_TRUE(std::holds_alternative<ServerMsg::Registered>((co_await next_msg(host)).value));
    flood->on = false;
  });
}

// What an attacker's lanes do to the relay's memory: from `host`, lanes of
// session `sid` carrying `size` bytes each, at most `open` at once, each
// kept open and replaced by another when the relay stops it (cut or
// refused), a lane every 2 ms at most (a test's machine has other work),
// until `stop` is set. Counts the lanes it opened and those the relay
// stopped.
struct LaneFlood {
  std::size_t opened = 0, stopped = 0, open_now = 0;
  bool stop = false;
  std::size_t most = ~std::size_t{0};  // lanes it opens in all

  Awaitable<void> run(quic::Connection& host, std::uint64_t sid, std::size_t size, std::size_t open) {
    auto ex = co_await base::asio::this_coro::executor;
    base::TaskGroup held(ex);
    const auto bytes = video_lane(sid, size, 0x5A);
    while (!stop && opened < most) {
      boost::asio::steady_timer t(ex, 2ms);
      co_await t.async_wait(base::asio::use_awaitable);
      if (open_now >= open) continue;
      auto out = co_await host.open_uni();
      if (!out) break;
      ++opened;
      ++open_now;
      held.spawn([this, s = std::move(*out), &bytes]() mutable -> Awaitable<void> {
        (void)co_await s.write(bytes);
        auto done = co_await s.done();  // never finished: only a stop or reset ends it
        if (!done && done.error().has<quic::StreamStopped>()) ++stopped;
        --open_now;
      });
    }
    // The lanes stay open until the end.
    while (!stop) {
      boost::asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(base::asio::use_awaitable);
    }
    co_await held.close();
  }
};

// Takes every lane the relay opens to `conn`, as a peer's stack does, and
// lets go of each once the relay resets it, so that the cut ones don't hold
// its streams.
Awaitable<void> take_lanes(quic::Connection& conn) {
  auto ex = co_await base::asio::this_coro::executor;
  base::TaskGroup taken(ex);
  for (;;) {
    auto in = co_await conn.accept_uni();
    if (!in) break;
    taken.spawn([s = std::move(*in)]() mutable -> Awaitable<void> { (void)co_await s.reset_code(); });
  }
  co_await taken.close();
}

// Two host/controller pairs behind one address (127.1.0.1) open lanes of
// 4 KiB toward controllers that take a KiB of each at once and no more, and
// open a new lane for each the relay cuts or refuses: returned once that
// keeps the relay at its bound, still running.
struct RelayHostileTest::LaneAttack {
  std::vector<HandPeer> hosts, controllers;
  LaneFlood floods[2];
  std::vector<base::TaskHandle> tasks;

  [[nodiscard]] std::size_t stopped() const { return floods[0].stopped + floods[1].stopped; }
  Awaitable<void> end() {
    for (auto& f : floods) f.stop = true;
    EXPECT_GT(stopped(), 50u);
    for (auto& h : hosts) h.connection.close(0, "");
    for (auto& c : controllers) c.connection.close(0, "");
    for (auto& t : tasks) co_await t.wait();
  }
};

Awaitable<std::unique_ptr<RelayHostileTest::LaneAttack>> RelayHostileTest::lanes_past_the_bound() {
  auto ex = co_await base::asio::this_coro::executor;
  auto grabby = stingy_transport();
  grabby.receive_window = 64 << 20;  // each lane's first KiB is taken, whatever came before
  auto attack = std::make_unique<LaneAttack>();
  std::vector<std::uint64_t> sids;
  for (int pair = 0; pair < 2; ++pair) {
    attack->hosts.push_back(co_await hand_peer(PeerRole::Host, "127.1.0.1", {}, registration()));
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(attack->hosts.back())).value).code;
    attack->controllers.push_back(co_await hand_peer(PeerRole::Controller, "127.1.0.1", grabby));
    sids.push_back((co_await ask(attack->controllers.back(), 1, code)).grant.value().session_id);
    (void)co_await next_msg(attack->hosts.back());  // Incoming
  }
  for (int pair = 0; pair < 2; ++pair) {
    attack->tasks.push_back(base::spawn(ex, take_lanes(attack->controllers[pair].connection)));
    attack->tasks.push_back(
        base::spawn(ex, attack->floods[pair].run(attack->hosts[pair].connection, sids[pair], 4096, 96)));
  }
  for (int i = 0; i < 3000 && attack->stopped() < 50; ++i) co_await pause(10ms);
  EXPECT_GE(attack->stopped(), 50u) << "the attack keeps the relay at its bound";
  co_return attack;
}

// A host from 127.2.0.1 sends `files` files of 32 KiB at once, a lane each,
// to a reader from 127.3.0.1 on a slow link of `receive_window` that takes
// 100 KB/s: the files that arrive whole.
Awaitable<int> RelayHostileTest::slow_copy(int files, std::size_t receive_window) {
  constexpr std::size_t kFile = 32 * 1024;
  auto host = co_await hand_peer(PeerRole::Host, "127.2.0.1", {}, registration());
  const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
  quic::TransportConfig slow_link;
  slow_link.stream_receive_window = 16 * 1024;
  slow_link.receive_window = receive_window;
  auto reader = co_await hand_peer(PeerRole::Controller, "127.3.0.1", slow_link);
  const auto sid = (co_await ask(reader, 1, code)).grant.value().session_id;
  (void)co_await next_msg(host);  // Incoming
  std::vector<quic::SendStream> sent;
  for (int f = 0; f < files; ++f) {
    auto out = co_await host.connection.open_uni();
    EXPECT_TRUE(out);
    if (!out) co_return 0;
    EXPECT_TRUE(co_await out->write(lane_of(sid, proto::LaneKind::file(), kFile, static_cast<std::uint8_t>(f))));
    out->finish();
    sent.push_back(std::move(*out));
  }
  int whole = 0;
  for (int f = 0; f < files; ++f) {
    auto in = co_await base::with_timeout(base::system_clock(), 30s, reader.connection.accept_uni());
    if (!in || !*in) break;
    Bytes all(proto::kLaneHeaderSize + kFile);
    std::size_t got = 0;
    bool ok = true;
    while (ok && got < all.size()) {
      // 4 KiB every 40 ms: 100 KB/s.
      auto n = co_await in->read(std::span(all).subspan(got, std::min<std::size_t>(4096, all.size() - got)));
      ok = n && *n > 0;
      if (ok) got += *n;
      co_await pause(40ms);
    }
    whole += ok && all.back() == static_cast<std::uint8_t>(all[proto::kLaneHeaderSize]);
  }
  co_return whole;
}

// Two host/controller pairs behind one address open lanes of 4 KiB toward
// controllers that take a KiB of each at once and no more, and open a new
// lane for each the relay cuts or refuses, keeping the relay past its bound;
// beside them a host elsewhere sends ten files, a lane each, to a reader on
// a slow link that takes 100 KB/s. The attacker's prefix holds far more than
// the copy's, so its lanes are the ones cut and refused, and every file
// arrives whole, however fast the attacker's receivers seem to take.
TEST_F(RelayHostileTest, AnHonestSlowCopyStaysWholeBesideLanesReopenedPastTheRelaysBound) {
  auto options = loose();
  options.memory.in_all = 4 << 20;
  start(options);
  run([&]() -> Awaitable<void> {
    auto attack = co_await lanes_past_the_bound();
    // Room in the reader's window for each file's: they are read one by one.
    EXPECT_EQ(co_await slow_copy(10, 256 * 1024), 10) << "files of the slow copy cut";
    co_await attack->end();
  },
      120s);
}

// The same attacker behind one address keeps the relay past its bound,
// beside 48 prefixes connected and idle; a host from another /24 copies 16
// files at once to a reader on a slow link that takes 100 KB/s. Idle
// prefixes send nothing and lower no one's level: the copy's host sends far
// less than the level the attacker is brought down to, so none of its lanes
// is refused or cut, and every file arrives whole.
TEST_F(RelayHostileTest, AnHonestCopyBesideOneAddressPastTheBoundAndIdlePrefixesKeepsEveryLane) {
  auto options = loose();
  options.memory.in_all = 4 << 20;
  start(options);
  run([&]() -> Awaitable<void> {
    std::vector<HandPeer> idle;
    for (int p = 0; p < 48; ++p) {
      const std::string from = "127.50." + std::to_string(p) + ".1";
      idle.push_back(co_await hand_peer(PeerRole::Host, from.c_str(), {}, registration()));
    }
    auto attack = co_await lanes_past_the_bound();
    // Room in the reader's window for each file's.
    EXPECT_EQ(co_await slow_copy(16, 512 * 1024), 16) << "files of the copy refused or cut";
    co_await attack->end();
    for (auto& p : idle) p.connection.close(0, "");
  },
      180s);
}

// The same at full size, in the optimised tree: 1,000 prefixes connected
// and idle, one address's 16 host/controller pairs holding the relay past
// its bound (lowered to 32 MiB so that they reach it), and from another /24
// a copy of 48 files of 256 KiB, 16 at once, each read at 100 KB/s by a
// reader on a slow link. Every file arrives whole and none of the copy's
// lanes is refused or cut.
TEST_F(RelayHostileTest, AnHonestCopyOf48FilesBesideOneAddressPastTheBoundAnd1000IdlePrefixesKeepsEveryLane) {
  auto options = loose();
  options.memory.in_all = 32 << 20;
  start(options);
  run(
      [&]() -> Awaitable<void> {
        auto ex = co_await base::asio::this_coro::executor;
        std::vector<HandPeer> idle;
        for (int p = 0; p < 1000; ++p) {
          const auto from = fmt::format("127.{}.{}.1", 60 + p / 200, p % 200);
          idle.push_back(co_await hand_peer(PeerRole::Controller, from.c_str()));
        }
        auto grabby = stingy_transport();
        grabby.receive_window = 64 << 20;  // each lane's first KiB is taken, whatever came before
        constexpr int kPairs = 16;
        std::vector<HandPeer> hosts, controllers;
        std::vector<std::uint64_t> sids;
        for (int pair = 0; pair < kPairs; ++pair) {
          hosts.push_back(co_await hand_peer(PeerRole::Host, "127.1.0.1", {}, registration()));
          const auto code = std::get<ServerMsg::Registered>((co_await next_msg(hosts.back())).value).code;
          controllers.push_back(co_await hand_peer(PeerRole::Controller, "127.1.0.1", grabby));
          sids.push_back((co_await ask(controllers.back(), 1, code)).grant.value().session_id);
          (void)co_await next_msg(hosts.back());  // Incoming
        }
        base::TaskGroup attack(ex);
        std::vector<LaneFlood> floods(kPairs);
        const auto stopped = [&] {
          std::size_t n = 0;
          for (const auto& f : floods) n += f.stopped;
          return n;
        };
        for (int pair = 0; pair < kPairs; ++pair) {
          attack.spawn(take_lanes(controllers[pair].connection));
          attack.spawn(floods[pair].run(hosts[pair].connection, sids[pair], 64 * 1024, 96));
        }
        for (int i = 0; i < 30000 && stopped() < 50; ++i) co_await pause(10ms);
        EXPECT_GE(stopped(), 50u) << "the attack keeps the relay at its bound";

        auto host = co_await hand_peer(PeerRole::Host, "127.2.0.1", {}, registration());
        const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
        quic::TransportConfig slow_link;
        slow_link.stream_receive_window = 16 * 1024;
        slow_link.receive_window = 512 * 1024;  // room in it for each file's window
        auto reader = co_await hand_peer(PeerRole::Controller, "127.3.0.1", slow_link);
        const auto sid = (co_await ask(reader, 1, code)).grant.value().session_id;
        (void)co_await next_msg(host);  // Incoming
        constexpr int kFiles = 48, kAtOnce = 16;
        constexpr std::size_t kFile = 256 * 1024;
        int whole = 0, refused = 0;
        const auto stopped_before = stopped();
        for (int wave = 0; wave < kFiles / kAtOnce; ++wave) {
          std::vector<base::TaskHandle> sending, reading;
          for (int f = 0; f < kAtOnce; ++f) {
            const auto fill = static_cast<std::uint8_t>(wave * kAtOnce + f);
            sending.push_back(base::spawn(ex, [&, fill]() -> Awaitable<void> {
              auto out = co_await host.connection.open_uni();
              EXPECT_TRUE(out);
              if (!out) co_return;
              if (co_await out->write(lane_of(sid, proto::LaneKind::file(), kFile, fill))) out->finish();
              if (auto done = co_await out->done(); !done && done.error().has<quic::StreamStopped>()) ++refused;
            }));
          }
          for (int f = 0; f < kAtOnce; ++f) {
            auto in = co_await base::with_timeout(base::system_clock(), 60s, reader.connection.accept_uni());
            EXPECT_TRUE(in) << "file " << wave * kAtOnce + f;
            if (!in) break;
            reading.push_back(base::spawn(ex, [&, in = std::move(*in)]() mutable -> Awaitable<void> {
              Bytes all(proto::kLaneHeaderSize + kFile);
              std::size_t got = 0;
              bool ok = true;
              while (ok && got < all.size()) {
                // 4 KiB every 40 ms: 100 KB/s.
                auto n = co_await in.read(std::span(all).subspan(got, std::min<std::size_t>(4096, all.size() - got)));
                ok = n && *n > 0;
                if (ok) got += *n;
                co_await pause(40ms);
              }
              const auto fill = all[proto::kLaneHeaderSize];
              whole += ok && std::all_of(all.begin() + proto::kLaneHeaderSize, all.end(),
                                         [fill](std::uint8_t b) { return b == fill; });
            }));
          }
          for (auto& r : reading) co_await r.wait();
          for (auto& w : sending) co_await w.wait();
        }
        EXPECT_EQ(whole, kFiles) << "files of the copy refused or cut";
        EXPECT_EQ(refused, 0);
        EXPECT_GT(stopped(), stopped_before) << "the attacker's lanes were refused or cut meanwhile";
        for (auto& f : floods) f.stop = true;
        for (auto& h : hosts) h.connection.close(0, "");
        for (auto& c : controllers) c.connection.close(0, "");
        for (auto& p : idle) p.connection.close(0, "");
        co_await attack.close();
      },
      600s);
}

// Lanes whose bytes were all taken and which stay open: each still costs the
// relay its state, so a connection that holds its bound of them gets no
// more, and two of one address hold no more than the relay's bound between
// them, the rest cut. (The relay's clock moves only once every lane is
// opened or refused, for the sweeps.)
TEST_F(RelayHostileTest, IdleOpenLanesCountAgainstTheirConnectionsBoundAndTheRelays) {
  auto options = loose();
  options.clock = &clock;
  options.memory.per_connection = 1 << 20;  // 32 lanes' state
  options.memory.in_all = 3 << 19;          // 48 lanes' state
  start(options);
  run([&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    std::vector<HandPeer> hosts, controllers;
    std::vector<std::uint64_t> sids;
    std::vector<base::TaskHandle> readers;
    for (int pair = 0; pair < 2; ++pair) {
      hosts.push_back(co_await hand_peer(PeerRole::Host, "127.1.0.1", {}, registration()));
      const auto code = std::get<ServerMsg::Registered>((co_await next_msg(hosts.back())).value).code;
      controllers.push_back(co_await hand_peer(PeerRole::Controller, "127.1.0.1"));
      sids.push_back((co_await ask(controllers.back(), 1, code)).grant.value().session_id);
      (void)co_await next_msg(hosts.back());  // Incoming
    }
    // Every lane is read whole at once, and kept.
    std::list<WatchedLanes> watched;
    const std::size_t lane_size = video_lane(0, 4096, 0).size();
    for (auto& c : controllers) watched.emplace_back(ex, c.connection, lane_size);
    constexpr std::size_t kLanes = 48;
    LaneFlood floods[2];
    std::vector<base::TaskHandle> tasks;
    auto watch = watched.begin();
    for (int pair = 0; pair < 2; ++pair, ++watch) {
      auto& flood = floods[pair];
      flood.most = kLanes;
      tasks.push_back(base::spawn(ex, flood.run(hosts[pair].connection, sids[pair], 4096, kLanes)));
      // Each lane is taken whole or refused.
      for (int i = 0; i < 3000 && (flood.opened < kLanes || watch->taken + flood.stopped < flood.opened); ++i) {
        co_await pause(5ms);
      }
      EXPECT_EQ(watch->taken + flood.stopped, kLanes) << "pair " << pair << " taken " << watch->taken << " stopped " << flood.stopped << " offered " << watch->offered.size();
    }
    const auto carried = [&](int pair) { return std::next(watched.begin(), pair)->taken; };
    EXPECT_LE(carried(0), options.memory.per_connection / kLaneState + 1) << "a connection past its bound";
    EXPECT_GE(carried(0), options.memory.per_connection / kLaneState / 2) << "refused long before its bound";
    EXPECT_LE(carried(0) + carried(1), options.memory.in_all / kLaneState + 2) << "the relay past its bound";
    // The sweeps count what each lane holds now and cut what the relay holds
    // beyond its bound.
    co_await sweep_for(2s);
    std::size_t kept = 0;
    for (auto& w : watched) kept += w.taken - w.cut;
    EXPECT_LE(kept, options.memory.in_all / kLaneState);
    EXPECT_GT(kept, 0u);
    for (auto& f : floods) f.stop = true;
    for (auto& t : tasks) co_await t.wait();
    for (auto& w : watched) co_await w.close();
  });
}

// A connection sends at most 256 lanes at once, as many as a session may
// open on a direct path: past that its next lane waits for one to end,
// rather than the relay keeping the state of as many as a peer opens. A
// host opens lanes that stay open toward a reader that takes each; once the
// reader has 256 the host has opened no more, and a lane that ends lets
// the next one open.
TEST_F(RelayHostileTest, AConnectionSendsAtMost256LanesAtOnceAndTheNextWaitsForOneToEnd) {
  constexpr std::size_t kAtOnce = 256;
  auto options = loose();
  options.clock = &clock;
  start(options);
  run_while_moving([&]() -> Awaitable<void> {
    auto ex = co_await base::asio::this_coro::executor;
    auto host = co_await hand_peer(PeerRole::Host, "127.0.0.1", {}, registration());
    const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
    auto reader = co_await hand_peer(PeerRole::Controller, "127.0.0.2");
    const auto sid = (co_await ask(reader, 1, code)).grant.value().session_id;
    (void)co_await next_msg(host);  // Incoming
    WatchedLanes seen(ex, reader.connection);
    std::list<quic::SendStream> lanes;
    std::size_t opened = 0;
    const auto watching = watch_progress([&] { return opened + seen.offered.size(); });
    auto opening = base::spawn(ex, [&]() -> Awaitable<void> {
      for (std::size_t i = 0; i < kAtOnce + 8; ++i) {
        auto out = co_await host.connection.open_uni();
        if (!out) co_return;
        ++opened;
        EXPECT_TRUE(co_await out->write(video_lane(sid, 16, 0x5A)));
        lanes.push_back(std::move(*out));
      }
    });
    for (int i = 0; i < 30000 && seen.offered.size() < kAtOnce; ++i) co_await pause(2ms);
    EXPECT_EQ(seen.offered.size(), kAtOnce) << "lanes carried to the reader";
    EXPECT_EQ(opened, kAtOnce) << "lanes the host opened at once";
    lanes.front().finish();
    for (int i = 0; i < 30000 && opened <= kAtOnce; ++i) co_await pause(2ms);
    EXPECT_EQ(opened, kAtOnce + 1) << "a lane ended, the next opened";
    opening.cancel();
    co_await opening.wait();
    host.connection.close(0, "");
    co_await seen.close();
  },
      60s);
}

Awaitable<void> nap(base::Duration d) {
  boost::asio::steady_timer t(co_await base::asio::this_coro::executor, d);
  co_await t.async_wait(base::asio::use_awaitable);
}

// A controller's link, shared by its file lanes: each read waits, on the
// relay's clock, until the link has carried the bytes read before it. At
// zero bytes a second the link no longer holds the reader back.
struct SlowLink {
  base::Clock& clock;
  double bytes_per_second;
  base::TimePoint free{};
  std::multiset<base::TimePoint> waits;  // when each read waiting for the link goes on

  Awaitable<void> carry(std::size_t bytes) {
    if (bytes_per_second == 0) co_return;
    free = std::max(free, clock.now()) + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(
                                             static_cast<double>(bytes) / bytes_per_second));
    const auto wait = waits.insert(free);
    struct Gone {
      std::multiset<base::TimePoint>& waits;
      std::multiset<base::TimePoint>::iterator wait;
      ~Gone() { waits.erase(wait); }
    } gone{waits, wait};
    co_await clock.sleep_until(free);
  }
  // Whether a read is due by now, and has yet to go on.
  [[nodiscard]] bool due() const { return !waits.empty() && *waits.begin() <= clock.now(); }
};

// 1 Mbit/s.
constexpr double kSlowLink = 128 * 1024;
constexpr std::size_t kQueueLaneBytes = 2 * 1024;  // twice: as the lane opens and as it ends
constexpr std::size_t kFileBytes = 768 * 1024;
constexpr std::size_t kFrameBytes = 4 * 1024;
constexpr std::size_t kFilesAtOnce = 4;
// A session's video frames on their way at once: its rate control keeps a
// window of rate × (round trip + 50 ms) in flight, a few frames on a slow
// link.
constexpr std::size_t kFramesOnTheirWay = 8;

// One session of a host at its most: what its host sent, and what its
// controller read whole.
struct BusySession {
  explicit BusySession(base::Clock& clock) : link{clock, kSlowLink} {}
  HandPeer controller;
  std::uint64_t sid = 0;
  SlowLink link;
  // Lanes that reached the controller; reads of lanes whose bytes are on
  // their way (a file's, a frame's, any header); the bytes read so far.
  std::size_t arrived = 0;
  std::size_t awaiting = 0;
  std::uint64_t bytes_read = 0;
  // Its reader's and its video's tasks still running: each owns a group of
  // tasks that refer to the session, and must close it before the session
  // goes, a failed test's included.
  std::size_t running = 0;
  std::size_t frames_sent = 0, frames_unread = 0;
  std::size_t files_read = 0, frames_read = 0, queues_read = 0;
  std::size_t file_bytes_read = 0;
  std::size_t broken = 0;   // lanes that arrived cut, short or mixed up
  std::size_t stopped = 0;  // lanes the relay refused or cut, as the host saw them
  std::size_t files = kFilesAtOnce;

  // Every lane the host opened was read whole, or ended otherwise.
  [[nodiscard]] bool settled() const {
    return files_read + frames_read + queues_read + broken + stopped >= files + frames_sent + 2;
  }
  // Nothing the controller reads waits for bytes on their way, and its link
  // has let every read due by now go on: its own pace holds it back.
  [[nodiscard]] bool paced() const {
    return arrived + stopped >= files + frames_sent + 2 && awaiting == 0 && !link.due();
  }
};

// `read`, counted in `count` while it waits.
template <class T>
Awaitable<T> counted(std::size_t& count, Awaitable<T> read) {
  ++count;
  struct Done {
    std::size_t& count;
    ~Done() { --count; }
  } done{count};
  co_return co_await std::move(read);
}

// Reads a lane to its end as a controller's session does, a file at the
// pace of its link, and checks that all of it came, in its fill. A control
// or bulk lane waits for its sender between its bytes, nothing on its way.
Awaitable<void> read_busy_lane(BusySession& s, quic::RecvStream in) {
  ++s.arrived;
  proto::LaneHeaderBytes header{};
  std::optional<proto::LaneHeader> head;
  // (Awaitables bound to names first: gcc 12 may destroy a temporary in a
  // co_await expression twice.)
  auto reading_header = counted(s.awaiting, in.read_exact(header));
  if (co_await std::move(reading_header)) head = proto::read_lane_header(header);
  if (!head || head->session_id != s.sid) {
    ++s.broken;
    co_return;
  }
  const auto type = head->kind.type;
  const bool waits_for_sender = type == proto::LaneKind::Type::Control || type == proto::LaneKind::Type::Bulk;
  Bytes piece(16 * 1024);
  std::size_t got = 0;
  std::optional<std::uint8_t> fill;
  bool whole = true;
  for (;;) {
    auto reading = waits_for_sender ? in.read(piece) : counted(s.awaiting, in.read(piece));
    auto n = co_await std::move(reading);
    if (!n) {
      whole = false;  // cut
      break;
    }
    if (*n == 0) break;
    s.bytes_read += *n;
    if (!fill) fill = piece[0];
    whole = whole && std::all_of(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n),
                                 [&](std::uint8_t b) { return b == *fill; });
    got += *n;
    if (type == proto::LaneKind::Type::File) {
      s.file_bytes_read += *n;
      co_await s.link.carry(*n);
    }
  }
  const std::size_t size = type == proto::LaneKind::Type::File    ? kFileBytes
                           : type == proto::LaneKind::Type::Video ? kFrameBytes
                                                                  : 2 * kQueueLaneBytes;
  if (!whole || got != size) {
    ++s.broken;
    co_return;
  }
  if (type == proto::LaneKind::Type::File) ++s.files_read;
  if (type == proto::LaneKind::Type::Video) {
    ++s.frames_read;
    --s.frames_unread;
  }
  if (type == proto::LaneKind::Type::Control || type == proto::LaneKind::Type::Bulk) ++s.queues_read;
}

// Counts a task of `s` in its `running` while it lasts.
struct Running {
  explicit Running(BusySession& s) : s(s) { ++s.running; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { --s.running; }
  BusySession& s;
};

Awaitable<void> read_busy_lanes(BusySession& s) {
  const Running running(s);
  auto ex = co_await base::asio::this_coro::executor;
  base::TaskGroup reading(ex);
  for (;;) {
    auto in = co_await s.controller.connection.accept_uni();
    if (!in) break;
    reading.spawn(read_busy_lane(s, std::move(*in)));
  }
  co_await reading.close();
}

struct HostLanes {
  bool copying = true;  // until every file is read
};

// Opens a lane of the session and writes `size` bytes of `fill` on it,
// then, on a lane that stays open, `more` as the copy ends; the relay
// refusing or cutting it shows as a failed write or a stop.
Awaitable<void> send_busy_lane(quic::Connection& host, const HostLanes& lanes, BusySession& s, proto::LaneKind kind,
                               std::size_t size, std::uint8_t fill, std::size_t more = 0) {
  bool whole = false;
  if (auto out = co_await host.open_uni()) {
    whole = static_cast<bool>(co_await out->write(lane_of(s.sid, kind, size, fill)));
    if (more > 0) {
      while (lanes.copying) co_await nap(20ms);
      whole = whole && co_await out->write(Bytes(more, fill));
    }
    out->finish();
    whole = whole && co_await out->done();
  }
  if (whole) co_return;
  ++s.stopped;
  if (kind.type == proto::LaneKind::Type::Video) --s.frames_unread;
}

// A frame every 33 ms of the relay's clock while the copy goes on,
// kFramesOnTheirWay on their way at most.
Awaitable<void> stream_video(quic::Connection& host, const HostLanes& lanes, BusySession& s, std::uint8_t fill) {
  const Running running(s);
  auto ex = co_await base::asio::this_coro::executor;
  base::TaskGroup frames(ex);
  while (lanes.copying) {
    if (s.frames_unread < kFramesOnTheirWay) {
      ++s.frames_sent;
      ++s.frames_unread;
      frames.spawn(send_busy_lane(host, lanes, s, proto::LaneKind::video(0), kFrameBytes, fill++));
    }
    co_await s.link.clock.sleep_for(33ms);
  }
  while (frames.running() > 0) co_await nap(10ms);
}

class RelayBusyHostTest : public RelayHostileTest {
 protected:
  // A host with `sessions` sessions, each toward a controller of its own
  // network on a slow link, each with its control and bulk lanes open,
  // `files` files copying at once and its video streaming, a lane per
  // frame: no lane is refused or cut and every byte arrives. The files are
  // longer than what the relay holds of each for a slow reader; once the
  // relay holds all it will for them (its count stops rising for four
  // sweeps) the links speed up, so that the copy ends in seconds: what the
  // relay holds of a lane is set by the windows, not by the pace. What the
  // host's connection holds at its peak, as the ledger counts it.
  //
  // The relay's clock is the links' and the frames': it moves to the next
  // deadline of those sleeping on it (a read that waits for its link, a
  // frame, the relay's own sweeps) once every read due has gone on and none
  // waits for bytes on their way (the relay sends a reader more as soon as
  // it takes some). So the relay judges its receivers by the time their
  // pace implies, as on a machine that keeps up, however slow this one is.
  Relay::Heaviest busy_host(RelayOptions options, std::size_t sessions_at_once, std::size_t files) {
    Relay::Heaviest peak;
    options.clock = &clock;
    start(options);
    run_while_moving([&]() -> Awaitable<void> {
      auto ex = co_await base::asio::this_coro::executor;
      auto host = co_await hand_peer(PeerRole::Host, "127.0.0.1", {}, registration());
      const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
      quic::TransportConfig slow_link;
      slow_link.stream_receive_window = 16 * 1024;
      slow_link.receive_window = 256 * 1024;
      std::list<BusySession> sessions;
      HostLanes lanes;
      // Sessions started, file bytes read and lanes ended; video frames
      // only once the copy is over, since they flow however stuck it is.
      const auto watching = watch_progress([&] {
        std::uint64_t moved = sessions.size();
        for (const auto& s : sessions) {
          moved += s.file_bytes_read + s.files_read + s.queues_read + s.broken + s.stopped;
          if (!lanes.copying) moved += s.frames_read;
        }
        return moved;
      });
      base::TaskGroup tasks(ex);
      std::uint8_t fill = 0;
      for (std::size_t i = 0; i < sessions_at_once; ++i) {
        const auto from = fmt::format("127.0.{}.1", i + 2);
        auto& s = sessions.emplace_back(clock);
        s.files = files;
        s.controller = co_await hand_peer(PeerRole::Controller, from.c_str(), slow_link);
        s.sid = (co_await ask(s.controller, 1, code)).grant.value().session_id;
        (void)co_await next_msg(host);  // Incoming
        tasks.spawn(read_busy_lanes(s));
        // Its lanes open as it starts: a session that carries none is over.
        for (const auto kind : {proto::LaneKind::control(), proto::LaneKind::bulk()}) {
          tasks.spawn(send_busy_lane(host.connection, lanes, s, kind, kQueueLaneBytes, fill++, kQueueLaneBytes));
        }
      }
      for (auto& s : sessions) {
        for (std::size_t f = 0; f < files; ++f) {
          tasks.spawn(send_busy_lane(host.connection, lanes, s, proto::LaneKind::file(), kFileBytes, fill++));
        }
        tasks.spawn(stream_video(host.connection, lanes, s, static_cast<std::uint8_t>(fill++ * 16)));
      }

      const auto sample = [&] {
        const auto now = relay->heaviest_connection();
        const bool higher = now.held > peak.held;
        peak.held = std::max(peak.held, now.held);
        peak.lanes = std::max(peak.lanes, now.lanes);
        return higher;
      };
      // The readers have taken all that their links let them by now, and
      // nothing they wait for is on its way: the clock moves on, and what
      // it woke runs. Bounded by the bytes moving: nothing read for 15 s is
      // a fault.
      const auto settled = [&] {
        return std::ranges::all_of(sessions,
                                   [&](const BusySession& s) { return lanes.copying ? s.paced() : s.settled(); });
      };
      const auto read_so_far = [&] {
        std::uint64_t all = 0;
        for (const auto& s : sessions) all += s.bytes_read;
        return all;
      };
      const auto tick = [&]() -> Awaitable<bool> {
        auto since = std::chrono::steady_clock::now();
        for (auto last = read_so_far(); !settled();) {
          co_await pause(1ms);
          if (read_so_far() != last) {
            last = read_so_far();
            since = std::chrono::steady_clock::now();
          } else if (std::chrono::steady_clock::now() - since > 15s) {
            ADD_FAILURE() << "the readers wait for lanes or bytes that don't come (a small lane the relay refused once "
                             "its sender had ended it shows on neither side)";
            co_return false;
          }
        }
        if (const auto next = clock.next_deadline()) clock.advance(std::max(base::Duration{}, *next - clock.now()));
        auto woken = boost::asio::post(ex, base::asio::use_awaitable);
        co_await std::move(woken);
        co_return true;
      };
      bool moving = true;
      for (auto rose = relay->lane_sweeps(); moving && relay->lane_sweeps() - rose < 4;) {
        moving = co_await tick();
        if (sample()) rose = relay->lane_sweeps();
      }
      for (auto& s : sessions) s.link.bytes_per_second = 0;
      const auto copied = [&] {
        return std::ranges::all_of(
            sessions, [](const BusySession& s) { return s.files_read + s.broken + s.stopped >= s.files; });
      };
      while (moving && !copied()) {
        moving = co_await tick();
        sample();
      }
      // The lanes still on their way arrive, the control and bulk lanes'
      // last bytes among them; then the clock moves once more, and the
      // frames stop.
      lanes.copying = false;
      if (moving) (void)co_await tick();

      for (const auto& s : sessions) {
        EXPECT_EQ(s.stopped, 0u) << "lanes of session " << s.sid << " refused or cut";
        EXPECT_EQ(s.broken, 0u) << "lanes of session " << s.sid << " arrived cut or short";
        EXPECT_EQ(s.files_read, files);
        EXPECT_EQ(s.queues_read, 2u);
        EXPECT_EQ(s.frames_read, s.frames_sent);
        EXPECT_GT(s.frames_sent, 0u);
      }
      host.connection.close(0, "");
      for (auto& s : sessions) s.controller.connection.close(0, "");
      // The readers and the videos end on their own once the clock wakes
      // what sleeps on it, and close their groups.
      for (int i = 0; i < 7500 && std::ranges::any_of(sessions, [](const BusySession& s) { return s.running > 0; });
           ++i) {
        if (const auto next = clock.next_deadline()) clock.advance(std::max(base::Duration{}, *next - clock.now()));
        co_await pause(2ms);
      }
      co_await tasks.close();
    },
        120s);
    return peak;
  }
};

// A host at its most: as many sessions as a host has, four files each, at
// the relay's defaults. The 64 files toward slow readers hold a lane's first
// window each of the host's window at the relay (16 MiB), within what the
// session budget lets a sender's waiting lanes hold (counted at the most
// each could have grown to, twice what it carried, they would pass it), and
// what the host's connection holds at its peak fits its bound (about 42 MiB
// of 64).
TEST_F(RelayBusyHostTest, AHostAtItsMostStreamingAndCopyingToSlowReadersFitsItsConnectionsBounds) {
  const RelayOptions options;
  const auto peak = busy_host(options, options.limits.sessions_per_host, kFilesAtOnce);
  EXPECT_LT(peak.held, options.memory.per_connection) << "the host's connection at its peak";
  EXPECT_LE(peak.lanes, options.transport.max_remote_uni_streams);
  RecordProperty("peak_held_bytes", std::to_string(peak.held));
  RecordProperty("peak_lanes", std::to_string(peak.lanes));
}

// A host copying two files to each of three readers on slow links, its
// video streaming beside: at the relay's defaults every lane is carried. The
// session budget counts each lane waiting for its reader at what it holds
// unread, a slow lane's window, not at the most it could have grown to
// (twice what it carried).
TEST_F(RelayBusyHostTest, AHostCopyingTwoFilesToEachOfThreeSlowReadersKeepsEveryLaneAtTheRelaysDefaults) {
  (void)busy_host(RelayOptions{}, 3, 2);
}

}  // namespace
}  // namespace quillet::tools::relay

namespace quillet::tools::relay {
namespace {

// Streams of one network that come to no lane (they never bring their
// header) are looked at no faster than its pacing allows: its burst at once,
// then one a second, each stopped once its header wait is over, while the
// others wait their turn in the sender's stream limit. Beside them a host
// and a controller of another network are served at once: the Connect is
// answered and lanes three times the burst are carried, one after another,
// on a clock that stands still (a lane carried costs its network no turn).
// (The relay's clock moves a second at a time once the honest pair is done.)
TEST_F(RelayHostileTest, StreamsThatComeToNoLaneGoAtTheirNetworksPaceWhileOthersAreServed) {
  auto options = loose();
  options.clock = &clock;
  options.churn.streams_per_network = {8, 1};
  start(options);
  constexpr int kStreams = 24;
  int stopped = 0;
  run(
      [&]() -> Awaitable<void> {
        auto ex = co_await base::asio::this_coro::executor;
        auto churner = co_await hand_peer(PeerRole::Controller, "127.0.3.7");
        const auto idle = clock.sleepers();
        base::TaskGroup watching(ex);
        std::vector<quic::SendStream> opened;
        for (int i = 0; i < kStreams; ++i) {
          auto out = co_await churner.connection.open_uni();
          EXPECT_TRUE(out);
          if (!out) co_return;
          const Bytes partial{0x01};  // less than a header
          EXPECT_TRUE(co_await out->write(partial));
          opened.push_back(std::move(*out));
        }
        for (auto& out : opened) {
          watching.spawn([&]() -> Awaitable<void> {
            if (auto done = co_await out.done(); !done && done.error().has<quic::StreamStopped>()) ++stopped;
          });
        }
        // The burst's header waits, and the turn the rest wait for, on the clock.
        for (int i = 0; i < 1000 && clock.sleepers() < idle + 9; ++i) co_await pause(10ms);

        auto host = co_await peer(PeerRole::Host, registration());
        const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
        auto ctl = co_await peer(PeerRole::Controller);
        const auto result = co_await ask(ctl, 1, code);
        EXPECT_TRUE(result.grant) << "an honest Connect is answered";
        if (!result.grant) co_return;
        (void)co_await next_msg(host);  // Incoming
        co_await lanes_arrive_in_turn(host.connection, ctl.connection, result.grant->session_id, 24, 4096);
        EXPECT_EQ(stopped, 0) << "the clock stood still";

        // Each second, once the header waits are over, one more stream of
        // the network is stopped: the burst at 5 s, then one a second.
        for (int second = 1; second <= 12; ++second) {
          clock.advance(1s);
          const int expected = second < 5 ? 0 : 8 + (second - 5);
          for (int i = 0; i < 1000 && stopped < expected; ++i) co_await pause(10ms);
          co_await pause(20ms);
          EXPECT_EQ(stopped, expected) << "at " << second << " s";
        }
        co_await watching.close();
      },
      120s);
}

// A host sends a frame a lane to each of two viewers, and one of them takes
// nothing: once its lane fills its session's budget, the relay refuses its
// frames. That is the viewer's doing, not the host's: on a clock that stands
// still, three times the host's burst of streams go, each frame to the
// viewer that reads arriving and each to the stalled one refused. Refused
// streams with no carried lane behind them are still paced: sent to the
// stalled viewer alone, the burst is refused (each lane carried to the other
// viewer went against a refusal), and the next waits for the clock.
TEST_F(RelayHostileTest, FramesRefusedForAStalledViewerLeaveTheHostsLanesToAnotherUnpaced) {
  auto options = loose();
  options.clock = &clock;
  options.churn.streams_per_network = {8, 1};
  options.lane_budget.lanes = 1;
  options.lane_budget.stalled_after = 1s;
  start(options);
  run(
      [&]() -> Awaitable<void> {
        auto ex = co_await base::asio::this_coro::executor;
        auto host = co_await hand_peer(PeerRole::Host, "127.0.5.1", {}, registration());
        const auto code = std::get<ServerMsg::Registered>((co_await next_msg(host)).value).code;
        auto stalled = co_await hand_peer(PeerRole::Controller, "127.0.6.1", stingy_transport());
        auto reading = co_await hand_peer(PeerRole::Controller, "127.0.7.1");
        const auto stuck_sid = (co_await ask(stalled, 1, code)).grant.value().session_id;
        (void)co_await next_msg(host);  // Incoming
        const auto live_sid = (co_await ask(reading, 1, code)).grant.value().session_id;
        (void)co_await next_msg(host);

        std::vector<quic::SendStream> to_stalled;
        auto frame_to_stalled = [&](std::uint8_t fill) -> Awaitable<void> {
          auto out = co_await host.connection.open_uni();
          EXPECT_TRUE(out);
          if (!out) co_return;
          EXPECT_TRUE(co_await out->write(video_lane(stuck_sid, 4096, fill)));
          to_stalled.push_back(std::move(*out));
        };
        co_await frame_to_stalled(0);
        // The viewer acknowledged all its window takes of the lane, and the
        // relay has seen it: from there it takes nothing, and is stalled.
        const auto window = stingy_transport().stream_receive_window;
        for (int i = 0; i < 30000 && relay->lane_bytes_acked() < window; ++i) co_await pause(2ms);
        EXPECT_EQ(relay->lane_bytes_acked(), window) << "the viewer acknowledged its window of the lane";
        co_await lanes_wait_at_the_relay(1);
        co_await sweep();
        co_await sweep_for(options.lane_budget.stalled_after + 1s);

        constexpr int kRounds = 24;
        for (int round = 0; round < kRounds; ++round) {
          co_await lanes_arrive_in_turn(host.connection, reading.connection, live_sid, 1, 1024);
          co_await frame_to_stalled(static_cast<std::uint8_t>(round));
          auto done = co_await base::with_timeout(base::system_clock(), 15s, to_stalled.back().done());
          EXPECT_TRUE(!done && done.error().has<quic::StreamStopped>()) << "round " << round;
          if (HasFailure()) co_return;
        }

        const auto idle = clock.sleepers();
        int stopped = 0;
        base::TaskGroup watching(ex);
        const std::size_t first = to_stalled.size();
        for (int i = 0; i < kRounds; ++i) co_await frame_to_stalled(static_cast<std::uint8_t>(i));
        for (std::size_t i = first; i < to_stalled.size(); ++i) {
          watching.spawn([&, i]() -> Awaitable<void> {
            auto done = co_await to_stalled[i].done();
            if (!done && done.error().has<quic::StreamStopped>()) ++stopped;
          });
        }
        for (int i = 0; i < 1000 && (stopped < 8 || clock.sleepers() <= idle); ++i) co_await pause(10ms);
        EXPECT_EQ(stopped, 8) << "the burst";
        EXPECT_GT(clock.sleepers(), idle) << "the next waits for its turn";
        clock.advance(1s);
        for (int i = 0; i < 1000 && stopped < 9; ++i) co_await pause(10ms);
        EXPECT_EQ(stopped, 9) << "one more a second";
        host.connection.close(0, "");
        co_await watching.close();
      },
      120s);
}

// Proven connections of one network beyond its reconnect burst are refused
// before their handshake while its rate hasn't refilled (the relay's clock
// stands still); another network's are taken, and once the clock has moved
// the network connects again. Every first packet here must prove its
// address with a Retry.
TEST_F(RelayHostileTest, ANetworkReconnectingPastItsPaceIsRefusedBeforeItsHandshake) {
  auto options = loose();
  options.clock = &clock;
  options.handshakes.unproven = {0, 0};
  options.churn.connections_per_network = {3, 1};
  start(options);
  run([&]() -> Awaitable<void> {
    std::vector<HandPeer> held;
    for (int i = 0; i < 3; ++i) {
      auto p = co_await try_hand_peer(PeerRole::Controller, "127.0.4.1");
      EXPECT_TRUE(p) << i;
      if (p) held.push_back(std::move(*p));
    }
    EXPECT_FALSE(co_await try_hand_peer(PeerRole::Controller, "127.0.4.1")) << "past the network's burst";
    held.clear();
    EXPECT_FALSE(co_await try_hand_peer(PeerRole::Controller, "127.0.4.1")) << "closing gives no turn back";
    EXPECT_TRUE(co_await try_hand_peer(PeerRole::Controller, "127.0.4.2")) << "another network";
    clock.advance(1s);
    EXPECT_TRUE(co_await try_hand_peer(PeerRole::Controller, "127.0.4.1")) << "its rate refilled one";
  });
}

}  // namespace
}  // namespace quillet::tools::relay

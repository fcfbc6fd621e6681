// The paths of a session over two loopback QUIC connection pairs, one
// standing for the relay and one for the direct connection: which traffic
// takes which path, the direct writer, the path switch and the
// acknowledgement slots.
#include "quillet/link/paths/session_shared.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/timeout.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/paths/ack_slots.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::paths {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using CD = proto::ControllerDatagram;
using HD = proto::HostDatagram;

// One connection pair: `out` is this session's side, `in` the peer's.
struct Pair {
  Peer a, b;
  quic::Connection out, in;
};

asio::awaitable<bool> connect(asio::any_io_executor ex, Pair& p) {
  p.a = Peer::make(ex);
  p.b = Peer::make(ex);
  p.b.serve();
  const auto dial = p.a.dial_config(p.b.cert.fingerprint);
  auto [c, s] = co_await (p.a.endpoint->connect(p.b.address, dial) && accept_one(*p.b.endpoint));
  if (!c || !s) co_return false;
  p.out = std::move(*c);
  p.in = std::move(*s);
  co_return true;
}

struct Wires {
  Pair relay, direct;
};

crypto::Key32 datagram_key() { return crypto::testing::key_from_seed(11); }

// The next datagram that arrives on `conn`, within 5 s.
asio::awaitable<Bytes> next_datagram(quic::Connection& conn) {
  auto d = co_await base::with_timeout(base::system_clock(), 5s, conn.read_datagram());
  EXPECT_TRUE(d) << d.error().chain_text();
  co_return d ? std::move(*d) : Bytes{};
}

// A datagram sent as it is, so that a reader can tell it came next.
asio::awaitable<void> expect_only_marker_next(quic::Connection& out, quic::Connection& in, const char* what) {
  const Bytes marker{0xFE, 0xED};
  EXPECT_TRUE(out.send_datagram(marker));
  EXPECT_EQ(co_await next_datagram(in), marker) << what;
}

struct FakeFeedback final : flow::FlowFeedback {
  void on_ack(std::uint8_t, std::uint32_t, std::uint64_t) override {}
  void reset_history(bool forget_in_flight) override { resets.push_back(forget_in_flight); }
  bool on_lost(std::uint8_t, std::uint32_t) override { return false; }
  void on_report(std::uint8_t, std::uint32_t, std::uint32_t) override {}
  std::vector<bool> resets;
};

crypto::SharedBytes frame_of(std::uint8_t fill) {
  Bytes f(4 + 6, fill);
  base::store_le(f.data(), std::uint32_t{6});
  return std::make_shared<const Bytes>(std::move(f));
}

TEST(Paths, TrafficFollowsTheInstalledDirectConnection) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wires>();
    CO_ASSERT(co_await connect(ex, w->relay));
    CO_ASSERT(co_await connect(ex, w->direct));
    auto shared = SessionShared::create(ex, w->relay.out);
    DatagramSealer sealer(42, crypto::SealState{crypto::AesGcmKey(datagram_key())});
    crypto::OpenState open{crypto::AesGcmKey(datagram_key()), crypto::ReplayGuard::window()};
    auto receive = [&](quic::Connection& c) -> asio::awaitable<std::optional<CD>> {
      Bytes d = co_await next_datagram(c);
      co_return open_controller_datagram(open, d);
    };

    // Nothing installed: the relay only.
    EXPECT_FALSE(shared->paths().direct());
    shared->send_direct(frame_of(1));  // dropped: nowhere to go
    send_controller_datagram(*shared, sealer, CD{CD::Ping{1}});
    EXPECT_EQ(co_await receive(w->relay.in), (CD{CD::Ping{1}}));
    co_await expect_only_marker_next(w->direct.out, w->direct.in, "no direct copy without a direct connection");

    // Installed: Control frames copied through the direct writer, control
    // datagrams on both paths, the second copy refused by the replay window.
    auto lane = co_await w->direct.out.open_uni();
    CO_ASSERT_OK(lane);
    auto writer = base::spawn(ex, shared->paths().install_direct(w->direct.out, std::move(*lane)).run());
    EXPECT_TRUE(shared->paths().direct());
    EXPECT_FALSE(shared->paths().direct_if_active()) << "installed inactive";
    shared->send_direct(frame_of(2));
    shared->send_direct(frame_of(3));
    auto direct_lane = co_await w->direct.in.accept_uni();
    CO_ASSERT_OK(direct_lane);
    Bytes two_frames(20);
    CO_ASSERT_OK(co_await direct_lane->read_exact(two_frames));
    EXPECT_EQ(Bytes(two_frames.begin() + 4, two_frames.begin() + 10), Bytes(6, 2));
    EXPECT_EQ(Bytes(two_frames.begin() + 14, two_frames.end()), Bytes(6, 3));

    send_controller_datagram(*shared, sealer, CD{CD::Ping{2}});
    EXPECT_EQ(co_await receive(w->direct.in), (CD{CD::Ping{2}}));
    EXPECT_EQ(co_await receive(w->relay.in), std::nullopt) << "the second copy is dropped";

    // Probes go on the path they measure; echoes back on the probe's path.
    DatagramSealer host_sealer(42, crypto::SealState{crypto::AesGcmKey(crypto::testing::key_from_seed(12))});
    crypto::OpenState host_open{crypto::AesGcmKey(crypto::testing::key_from_seed(12)), crypto::ReplayGuard::window()};
    send_probe(*shared, host_sealer, true, 100);
    send_probe(*shared, host_sealer, false, 200);
    Bytes via_direct = co_await next_datagram(w->direct.in);
    Bytes via_relay = co_await next_datagram(w->relay.in);
    EXPECT_EQ(open_host_datagram(host_open, via_direct), (HD{HD::Probe{100}}));
    EXPECT_EQ(open_host_datagram(host_open, via_relay), (HD{HD::Probe{200}}));
    send_echo(*shared, sealer, proto::LaneSource::Direct, 100);
    EXPECT_EQ(co_await receive(w->direct.in), (CD{CD::Echo{100}}));
    co_await expect_only_marker_next(w->relay.out, w->relay.in, "an echo goes on one path");

    // The path switch: the rate control forgets, and with announce a
    // keyframe is asked for.
    FakeFeedback feedback;
    int keyframes = 0;
    const std::function<void()> request_keyframe = [&] { ++keyframes; };
    shared->paths().set_direct_active(true, true, &feedback, request_keyframe);
    EXPECT_TRUE(shared->paths().direct_if_active());
    shared->paths().set_direct_active(false, false, &feedback, request_keyframe);
    EXPECT_FALSE(shared->paths().direct_if_active());
    shared->paths().set_direct_active(true, false, nullptr, request_keyframe);
    EXPECT_EQ(feedback.resets, (std::vector<bool>{true, false}));
    EXPECT_EQ(keyframes, 1);

    // Cleared: the writer finishes its lane and ends, the relay alone is used.
    shared->paths().clear_direct();
    EXPECT_FALSE(shared->paths().direct());
    EXPECT_FALSE(shared->paths().direct_if_active());
    auto rest = co_await direct_lane->read_to_end(1024);
    CO_ASSERT_OK(rest);
    EXPECT_TRUE(rest->empty());
    co_await writer.wait();
    shared->paths().set_direct_active(true, false, nullptr, request_keyframe);
    EXPECT_FALSE(shared->paths().direct_if_active()) << "active only with a direct connection";
    send_controller_datagram(*shared, sealer, CD{CD::Ping{3}});
    send_probe(*shared, host_sealer, true, 300);
    send_echo(*shared, sealer, proto::LaneSource::Direct, 300);
    EXPECT_EQ(co_await receive(w->relay.in), (CD{CD::Ping{3}}));
    co_await expect_only_marker_next(w->direct.out, w->direct.in, "nothing on a cleared direct path");
  });
}

TEST(Paths, ANewDirectConnectionReplacesTheOldAndAFailedWriterStopsTakingCopies) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wires>();
    CO_ASSERT(co_await connect(ex, w->relay));
    CO_ASSERT(co_await connect(ex, w->direct));
    auto shared = SessionShared::create(ex, w->relay.out);
    auto first_lane = co_await w->direct.out.open_uni();
    CO_ASSERT_OK(first_lane);
    auto first = base::spawn(ex, shared->paths().install_direct(w->direct.out, std::move(*first_lane)).run());
    shared->paths().set_direct_active(true, false, nullptr, {});
    auto second_lane = co_await w->direct.out.open_uni();
    CO_ASSERT_OK(second_lane);
    auto second = base::spawn(ex, shared->paths().install_direct(w->direct.out, std::move(*second_lane)).run());
    co_await first.wait();  // its queue closed: it finished its lane
    EXPECT_FALSE(shared->paths().direct_if_active()) << "a new connection starts inactive";

    // The peer stops reading the lane: a write fails, the writer ends.
    shared->send_direct(frame_of(1));
    auto peer_lane = co_await w->direct.in.accept_uni();  // the first lane, finished empty
    CO_ASSERT_OK(peer_lane);
    auto second_peer_lane = co_await w->direct.in.accept_uni();
    CO_ASSERT_OK(second_peer_lane);
    second_peer_lane->stop(0);
    for (int i = 0; i < 200 && !second.finished(); ++i) {
      shared->send_direct(frame_of(2));
      co_await sleep(5ms);
    }
    EXPECT_TRUE(second.finished());
    shared->send_direct(frame_of(3));  // dropped, silently
    EXPECT_TRUE(shared->paths().direct()) << "the connection stays until the direct-path task clears it";
  });
}

TEST(Paths, TheFailureCounterClosesWithTheLastReference) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wires>();
    CO_ASSERT(co_await connect(ex, w->relay));
    auto shared = SessionShared::create(ex, w->relay.out);
    auto failures = shared->watch_direct_failures(ex);
    shared->add_direct_failure();
    EXPECT_TRUE(co_await failures.changed());
    EXPECT_EQ(failures.borrow(), 1u);
    shared.reset();
    EXPECT_FALSE(co_await failures.changed());
  });
}

TEST(AckSlots, OnlyNewerFramesOfAStreamAreAcknowledged) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto w = std::make_unique<Wires>();
    CO_ASSERT(co_await connect(ex, w->relay));
    auto shared = SessionShared::create(ex, w->relay.out);
    auto sealer = std::make_shared<DatagramSealer>(42, crypto::SealState{crypto::AesGcmKey(datagram_key())});
    crypto::OpenState open{crypto::AesGcmKey(datagram_key()), crypto::ReplayGuard::window()};
    auto acks = AckSlots::create(ex, shared, sealer);
    struct Step {
      std::uint8_t stream;
      std::uint32_t seq;
      bool sent;
    };
    const Step steps[] = {
        {0, 5, true},             {0, 5, false},  {0, 4, false},
        {0, 5 + (1u << 31), false},  // 2^31 ahead counts as older
        {0, 4 + (1u << 31), true},   // just under 2^31 ahead is newer
        {4, 1, false},            // beyond the table
        {2, 0, true},             // a stream's first acknowledgement, whatever its number
    };
    for (const auto& s : steps) {
      acks->send_frame_ack(s.stream, s.seq, s.seq * 10ull);
      if (!s.sent) continue;
      Bytes d = co_await next_datagram(w->relay.in);
      EXPECT_EQ(open_controller_datagram(open, d), (CD{CD::Ack{s.seq, s.seq * 10ull, s.stream}}))
          << int(s.stream) << "/" << s.seq;
    }
    co_await expect_only_marker_next(w->relay.out, w->relay.in, "older and repeated frames send nothing");
    co_await acks->woken();  // a new acknowledgement woke the repeater
    const auto slots = acks->slots();
    EXPECT_EQ(slots[0].seq, 4 + (1u << 31));
    EXPECT_EQ(slots[0].remaining, kAckRepeats);
    EXPECT_TRUE(slots[2].last_sent);
    EXPECT_FALSE(slots[1].last_sent);
    EXPECT_EQ(slots[3].stream, 3);
  });
}

}  // namespace
}  // namespace quillet::link::paths

// A session's paths through the relay in process: control datagrams both
// ways, audio datagrams whose redundancy makes up for one dropped on the
// way, and a second loopback connection pair standing for the direct path,
// over which the Control lane is copied and control datagrams go twice.
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "quillet/base/timeout.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/paths/ack_slots.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/paths/session_shared.hpp"
#include "quillet/link/queue/writer.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::tools::relay {
namespace {

namespace asio = boost::asio;
namespace paths = link::paths;
using namespace link::quic::test;
using link::lanes::SessionLanes;
using proto::LaneKind;
using proto::LaneSource;
using CD = proto::ControllerDatagram;
using HD = proto::HostDatagram;

// Runs two tests against a relay fixture, each as a coroutine on the executor it is given. Both
// sides derive their lane keys from the same fixed secrets and differ only in the side, so what
// one seals the other can open. The first test exchanges sealed control datagrams, then drops one
// of three audio datagrams and checks that all three packets come out. The second adds a direct
// connection pair and feeds both paths' copies of the Control lane to one merger. Each test closes
// its pair before the fixture.
link::crypto::SessionKeys lane_keys_of(link::crypto::HandshakeSide side) {
  link::crypto::SessionSecrets s;
  s.side = side;
  s.safety_code = "123-456";
  s.k1 = link::crypto::testing::key_from_seed(1);
  s.k2 = link::crypto::testing::key_from_seed(2);
  s.handshake_hash.fill(7);
  return link::crypto::derive_lane_keys(std::move(s));
}

// The next datagram of a session's queue, within 5 s.
template <class T>
asio::awaitable<std::optional<T>> next_of(base::Receiver<T>& queue) {
  // Two layers come back: the timeout's outcome outside, the queue's optional item inside, and
  // both must hold.
  auto got = co_await base::with_timeout(base::system_clock(), 5s, queue.recv());
  EXPECT_TRUE(got && *got) << "no datagram came";
  // A datagram that never came is recorded as a failure but still returned as an empty optional,
  // so callers check with CO_ASSERT before they dereference it.
  co_return got && *got ? std::move(**got) : std::optional<T>();
}

// The packet depends on `seq` alone, so a test can build the expected one again instead of keeping
// it. For seq 3, every byte starts as 3, offset 4 then holds 3 in 32 bits and offset 16 holds
// 60,000 in 64 bits; byte 2 keeps the fill.
Bytes audio_packet(std::uint32_t seq) {
  Bytes p(160, static_cast<std::uint8_t>(seq));
  p[0] = 3;
  p[1] = 0;
  p[3] = 24;
  base::store_le(p.data() + 4, seq);
  base::store_le(p.data() + 16, std::uint64_t{seq} * 20'000);
  return p;
}

TEST(PathsThroughRelay, DatagramsBothWaysAndAudioRedundancy) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    const Bytes init{1};  // named: gcc 12 mishandles a default argument in co_await
    auto pair = co_await (*fixture)->pair(init);
    CO_ASSERT_OK(pair);
    const std::uint64_t sid = pair->grant.session_id;
    auto host_lanes = SessionLanes::create(pair->host_router, sid);
    auto ctl_lanes = SessionLanes::create(pair->controller->router, sid);
    auto host_keys = lane_keys_of(link::crypto::HandshakeSide::Host);
    auto ctl_keys = lane_keys_of(link::crypto::HandshakeSide::Controller);
    auto host = paths::SessionShared::create(ex, pair->host.connection);
    auto ctl = paths::SessionShared::create(ex, pair->controller->connection.connection);
    // Only the seal half is moved out: the open half of these keys and the audio keys are still
    // used further down.
    paths::DatagramSealer host_sealer(sid, std::move(host_keys.control_datagrams.seal));
    auto ctl_sealer = std::make_shared<paths::DatagramSealer>(sid, std::move(ctl_keys.control_datagrams.seal));

    // Host to controller, and an acknowledgement back.
    paths::send_host_datagram(*host, host_sealer, HD{HD::Pong{77}});
    auto pong = co_await next_of(ctl_lanes.control_datagrams());
    CO_ASSERT(pong);
    EXPECT_EQ(pong->source, LaneSource::Relay);
    EXPECT_EQ(paths::open_host_datagram(ctl_keys.control_datagrams.open, pong->bytes), (HD{HD::Pong{77}}));
    auto acks = paths::AckSlots::create(ex, ctl, ctl_sealer);
    // The arguments stand in another order than the message's fields: (1, 9, 1234) is read back as
    // Ack{9, 1234, 1}.
    acks->send_frame_ack(1, 9, 1234);
    auto ack = co_await next_of(host_lanes.control_datagrams());
    CO_ASSERT(ack);
    EXPECT_EQ(paths::open_controller_datagram(host_keys.control_datagrams.open, ack->bytes),
              (CD{CD::Ack{9, 1234, 1}}));

    // Audio: three packets, the second datagram lost on the way.
    paths::AudioHistory history;
    // Sealed first and sent afterwards, so that one can be left out although its packet has
    // already entered the history.
    std::vector<Bytes> sealed;
    for (std::uint32_t seq = 1; seq <= 3; ++seq) {
      // The one history runs through all three calls in sequence order; this is how the third
      // payload can also carry packet 2.
      auto payload = paths::pack_audio_payload(history, audio_packet(seq));
      CO_ASSERT(payload);
      auto d = paths::seal_audio_datagram(host_keys.audio.seal, sid, *payload);
      CO_ASSERT_OK(d);
      sealed.push_back(std::move(*d));
    }
    // Indexes 0 and 2 carry packets 1 and 3. Index 1 is never sent, which stands for the loss.
    CO_ASSERT_OK(host->relay().send_datagram(sealed[0]));
    CO_ASSERT_OK(host->relay().send_datagram(sealed[2]));
    paths::AudioReceiveState state;
    std::deque<Bytes> delivered;
    std::size_t recovered = 0;
    // Two rounds, as two datagrams were sent; a third wait would only run into the timeout.
    for (int i = 0; i < 2; ++i) {
      auto d = co_await next_of(ctl_lanes.audio());
      CO_ASSERT(d);
      auto opened = link::crypto::open(ctl_keys.audio.open, std::span(*d).subspan(paths::kDatagramHeader));
      CO_ASSERT(opened);
      // `state` and `delivered` live across both rounds. The first adds packet 1 and recovers
      // none; the second sees that packet 2 is missing and adds it before packet 3, so the sum is
      // 1 and three packets are delivered.
      recovered += paths::parse_audio_datagram(state, *opened, delivered);
    }
    EXPECT_EQ(recovered, 1u);
    CO_ASSERT(delivered.size() == 3);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(delivered[i], audio_packet(i + 1));

    co_await pair->close();
    co_await (*fixture)->close();
  });
}

// Members are destroyed in reverse order, so the connections go before the peers whose endpoints
// made them.
struct DirectPair {
  Peer a, b;
  link::quic::Connection host_side, controller_side;
};

TEST(PathsThroughRelay, TheDirectConnectionCarriesCopiesAndTheFirstCopyWins) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    const Bytes init{1};  // named: gcc 12 mishandles a default argument in co_await
    auto pair = co_await (*fixture)->pair(init);
    CO_ASSERT_OK(pair);
    const std::uint64_t sid = pair->grant.session_id;
    auto ctl_lanes = SessionLanes::create(pair->controller->router, sid);
    auto host_keys = lane_keys_of(link::crypto::HandshakeSide::Host);
    auto ctl_keys = lane_keys_of(link::crypto::HandshakeSide::Controller);
    auto host = paths::SessionShared::create(ex, pair->host.connection);
    paths::DatagramSealer host_sealer(sid, std::move(host_keys.control_datagrams.seal));

    // The direct connection: the host dials, the controller accepts its lanes.
    auto direct = std::make_unique<DirectPair>();
    direct->a = Peer::make(ex);
    direct->b = Peer::make(ex);
    direct->b.serve();
    const auto dial = direct->a.dial_config(direct->b.cert.fingerprint);
    // Both ends run at once, and the pair of results comes when both are done.
    auto [c, s] = co_await (direct->a.endpoint->connect(direct->b.address, dial) && accept_one(*direct->b.endpoint));
    CO_ASSERT(c && s);
    direct->host_side = std::move(*c);
    direct->controller_side = std::move(*s);
    // The acceptor gets the senders of the controller's own lanes, so direct lanes arrive in the
    // same queues as the relay's and are told apart by their source.
    auto acceptor = base::spawn(
        ex, link::lanes::accept_direct_lanes(direct->controller_side, sid, std::nullopt, ctl_lanes.senders()));
    auto direct_lane = co_await link::lanes::open_lane(direct->host_side, sid, LaneKind::control());
    CO_ASSERT_OK(direct_lane);
    // Installed before the Control writer starts, so that the first frame is copied too: the merge
    // below holds the relay's lane back until that frame has come the direct way.
    auto direct_writer =
        base::spawn(ex, host->paths().install_direct(direct->host_side, std::move(*direct_lane)).run());

    // The host's Control writer copies every frame to the direct writer.
    auto queue = std::make_shared<link::queue::SendQueue>(ex);
    // Optional, so that the handle can be dropped while the queue lives on.
    std::optional<link::queue::SendHandle> handle(queue);
    auto relay_lane = co_await link::lanes::open_lane(pair->host.connection, sid, LaneKind::control());
    CO_ASSERT_OK(relay_lane);
    // The task refers to the queue, the keys and the host in this frame, so it must have ended
    // before the frame does.
    auto writer = base::spawn(ex, [&, s = std::move(*relay_lane)]() mutable -> base::Awaitable<void> {
      auto r = co_await link::queue::session_queue_writer(queue, link::queue::kControlQueue, std::move(s),
                                                          std::move(host_keys.control.seal), host);
      EXPECT_TRUE(r) << r.error().chain_text();
    });
    std::vector<proto::HostMsg> sent;
    for (int i = 0; i < 30; ++i) {
      // Each text is different, "copy 0" to "copy 29", so a frame lost, repeated or out of order
      // shows in the comparison.
      sent.push_back(proto::HostMsg{proto::HostMsg::Mic{proto::MicState{}, "copy " + std::to_string(i)}});
      CO_ASSERT(handle->push(proto::encode_frame(sent.back())));
    }
    // Without the handle no more frames can come, which lets the writer finish; the wait for it at
    // the end relies on this.
    handle.reset();

    // Both lanes reach the merger through the test, which holds the relay's
    // back until a direct copy has been handed out: which path brings a
    // frame first is otherwise up to how busy the machine is.
    auto [to_merger, merger_lanes] = base::unbounded_channel<link::lanes::IncomingLane>(ex);
    std::optional<link::lanes::IncomingLane> relay_copies;
    for (int i = 0; i < 2; ++i) {
      // The two lanes may come in either order, so each is sorted by its source.
      auto lane = co_await base::with_timeout(base::system_clock(), 30s, ctl_lanes.lane(LaneKind::control()).recv());
      CO_ASSERT(lane && *lane);
      if ((**lane).source == LaneSource::Relay) {
        relay_copies.emplace(std::move(**lane));
      } else {
        CO_ASSERT(to_merger.try_send(std::move(**lane)) == base::TrySend::sent);
      }
    }
    // Fails if both lanes came over the direct path.
    CO_ASSERT(relay_copies);
    auto merger = link::merge::Merger::create(ex, link::lanes::LaneClass::Control, 0, std::move(merger_lanes),
                                              std::move(ctl_keys.control.open), link::merge::MergeShared::create(ex));
    std::vector<proto::HostMsg> got;
    std::vector<LaneSource> sources;
    // Counts frames handed out, so a duplicate would take a later frame's place and make `got`
    // differ from `sent`.
    while (got.size() < sent.size()) {
      auto next = co_await merger.next_frame();
      CO_ASSERT_OK(next);
      auto* f = std::get_if<link::merge::MergeOutput::Frame>(&next->value);
      CO_ASSERT(f);
      sources.push_back(f->source);
      auto msg = proto::HostMsg::decode(f->plaintext);
      CO_ASSERT(msg);
      got.push_back(std::get<proto::HostMsg>(*msg));
      // Runs once, after the first frame: the exchange empties the optional, and later rounds skip
      // it. The relay's lane then starts with a frame already handed out, which the merger must
      // drop.
      if (relay_copies) CO_ASSERT(to_merger.try_send(*std::exchange(relay_copies, std::nullopt)) == base::TrySend::sent);
    }
    EXPECT_EQ(got, sent) << "each frame once, in order, whichever copy came first";
    // Only the first source is certain; once both lanes are in, either may bring a frame first.
    EXPECT_EQ(sources.front(), LaneSource::Direct) << "the direct copies were read";

    // A control datagram goes on both paths; the replay window keeps one.
    paths::send_host_datagram(*host, host_sealer, HD{HD::Probe{5}});
    std::set<LaneSource> arrived_on;
    int opened = 0;
    for (int i = 0; i < 2; ++i) {
      auto d = co_await next_of(ctl_lanes.control_datagrams());
      CO_ASSERT(d);
      arrived_on.insert(d->source);
      // Both copies are opened with the same key state, so the second yields no Probe{5} and the
      // count stays at 1.
      if (paths::open_host_datagram(ctl_keys.control_datagrams.open, d->bytes) == HD{HD::Probe{5}}) ++opened;
    }
    EXPECT_EQ(arrived_on, (std::set<LaneSource>{LaneSource::Relay, LaneSource::Direct}));
    EXPECT_EQ(opened, 1);

    // The Control writer feeds the direct one, so it ends first; only then is the direct path
    // cleared and its writer awaited.
    co_await writer.wait();
    host->paths().clear_direct();
    co_await direct_writer.wait();
    co_await pair->close();
    co_await (*fixture)->close();
  });
}

}  // namespace
}  // namespace quillet::tools::relay

// A session's video lanes on the direct path, with the host's own media
// writer sending and the controller's own lane acceptor, mergers and lane
// tasks receiving, on the in-memory link in virtual time: whatever the
// session's consumer does, the streams of the host's frames are read and let
// go, so that the host never waits for room to open the next one.
#include <gtest/gtest.h>

#include <map>

#include "quillet/base/bytes.hpp"
#include "quillet/base/random.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/controller/receiver.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/direct/config.hpp"
#include "quillet/link/host/media_writer.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/paths/session_shared.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "quillet/link/quic/memory_link.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::controller {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using namespace std::chrono_literals;
using proto::LaneKind;

constexpr std::uint64_t kSession = 0x0123456789abcdef;
constexpr std::uint8_t kStreams = 2;
constexpr std::uint8_t kControlKey = 1, kBulkKey = 2, kVideoKey = 10;
constexpr base::Duration kFrameEvery = 20ms;  // 50 a second on each stream
// The streams the controller lets the host open at once: a quarter of a
// direct connection's, which a quarter of the frames fill as the real figure
// fills (each frame costs milliseconds under the sanitizers).
constexpr std::uint64_t kStreamLimit = 64;
constexpr std::uint32_t kKeyframeEvery = 30;

crypto::AesGcmKey key(std::uint8_t seed) { return crypto::AesGcmKey(crypto::testing::key_from_seed(seed)); }

// An encoder's frame: prefix, 24-byte media header of kind 1 with `seq`
// (flag bit 0 on a keyframe), picture, room for the seal.
Bytes video_frame(std::uint32_t seq, bool keyframe) {
  constexpr std::size_t kPicture = 400;
  Bytes f;
  f.reserve(4 + 24 + kPicture + crypto::kSealOverhead);
  f.resize(4 + 24 + kPicture, static_cast<std::uint8_t>(seq));
  base::store_le(f.data(), static_cast<std::uint32_t>(24 + kPicture));
  f[4] = 1;
  f[5] = keyframe ? 1 : 0;
  f[7] = 24;
  base::store_le(f.data() + 8, seq);
  return f;
}

struct Connected {
  quic::Connection host, controller;
};

asio::awaitable<std::optional<Connected>> connect(Peer& host, Peer& controller, const quic::TransportConfig& t) {
  const auto dial = host.dial_config(controller.cert.fingerprint, t);
  auto [c, s] = co_await (host.endpoint->connect(controller.address, dial) && accept_one(*controller.endpoint));
  if (!c || !s) co_return std::nullopt;
  co_return Connected{std::move(*c), std::move(*s)};
}

// What the session's consumer saw of one lane.
struct Seen {
  std::vector<std::uint32_t> frames;  // ids of the frames handed on
  std::size_t keyframe_requests = 0;
};

// Two streams of 50 frames a second go direct for 3 s, more in 0.7 s than
// the 64 streams the controller lets the host open at once, and more in 2 s
// than a merger holds; the consumer of the session's video items takes
// nothing from 0.3 s to 2.3 s, longer than that and the host's second of
// patience for a frame. The host's every frame
// still finds its stream opened on the direct path at once, and once the
// consumer is back the pictures go on.
TEST(VideoCredit, AConsumerThatStallsForTwoSecondsLeavesTheHostsDirectStreamsFree) {
  base::testing::LogCapture log("warn,quillet_link::host=debug");
  base::ManualClock clock;
  std::map<std::uint8_t, Seen> seen;
  std::uint64_t failures_seen = 0;
  run_virtual(clock, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto net = quic::MemoryNetwork::create(ex, clock, 11);
    base::SeededRandom random(11);
    const quic::EndpointContext context{clock, random};
    const quic::udp::endpoint host_at{asio::ip::make_address("192.0.2.1"), 4433};
    const quic::udp::endpoint controller_at{asio::ip::make_address("192.0.2.2"), 4433};
    Peer host = Peer::on(*net, ex, host_at, context, *quic::make_self_signed_certificate("quillet"));
    Peer controller = Peer::on(*net, ex, controller_at, context, *quic::make_self_signed_certificate("quillet"));
    quic::LinkDirection link;
    link.delay = 5ms;
    net->connect(host_at, controller_at, link);
    quic::TransportConfig t = direct::direct_transport_config();
    t.max_remote_uni_streams = kStreamLimit;
    controller.serve(t);
    auto relay = co_await connect(host, controller, t);
    auto direct = co_await connect(host, controller, t);
    CO_ASSERT(relay && direct);

    // The controller's side: the session's lanes from both connections, a
    // merger and a lane task per video stream, all feeding one channel.
    auto router = lanes::LaneRouter::create(ex, relay->controller, clock);
    auto session_lanes = lanes::SessionLanes::create(router, kSession);
    base::TaskHandle acceptor =
        base::spawn(ex, lanes::accept_direct_lanes(direct->controller, kSession, std::nullopt,
                                                   session_lanes.senders(), clock));
    auto merge_shared = merge::MergeShared::create(ex, clock);
    auto [items_tx, items_rx] = base::channel<LaneItem>(ex, 2 * kStreams);
    auto [rtt_tx, rtt_rx] = base::watch<double>(ex, 0.0);
    std::vector<base::TaskHandle> lane_tasks;
    for (std::uint8_t n = 0; n < kStreams; ++n) {
      auto merger = merge::Merger::create(ex, lanes::LaneClass::Video, n,
                                          std::move(session_lanes.lane(LaneKind::video(n))),
                                          crypto::OpenState{key(kVideoKey + n), crypto::ReplayGuard::window()},
                                          merge_shared);
      lane_tasks.push_back(base::spawn(ex, receiver_task(n, merged_lane(std::move(merger)), items_tx, rtt_rx)));
    }
    items_tx = {};

    // The host's side: its media writer, with the direct path installed and active.
    auto session = paths::SessionShared::create(ex, relay->host, clock);
    auto failures = session->watch_direct_failures(ex);
    auto direct_control = co_await lanes::open_lane(direct->host, kSession, LaneKind::control(), clock);
    CO_ASSERT_OK(direct_control);
    auto direct_writer = session->paths().install_direct(direct->host, std::move(*direct_control));
    session->paths().set_direct_active(true, false, nullptr, [] {});
    auto queue = std::make_shared<queue::SendQueue>(ex);
    std::optional<queue::SendHandle> producers(queue);
    host::MediaWriterInputs in;
    in.session = session;
    in.clock = &clock;
    in.session_id = kSession;
    in.queue = queue;
    auto control = co_await lanes::open_lane(relay->host, kSession, LaneKind::control(), clock);
    auto bulk = co_await lanes::open_lane(relay->host, kSession, LaneKind::bulk(), clock);
    CO_ASSERT(control && bulk);
    in.control = {crypto::SealState{key(kControlKey), 0}, std::move(*control)};
    in.bulk = {crypto::SealState{key(kBulkKey), 0}, std::move(*bulk)};
    std::vector<base::Sender<Bytes>> encoders;
    for (std::uint8_t n = 0; n < kStreams; ++n) {
      auto [tx, rx] = base::channel<Bytes>(ex, 4);
      in.video.push_back({std::move(rx), crypto::SealState{key(kVideoKey + n), 0},
                          std::make_shared<host::InFlightFrames>()});
      encoders.push_back(std::move(tx));
    }
    base::TaskHandle writer = base::spawn(ex, [in = std::move(in)]() mutable -> asio::awaitable<void> {
      (void)co_await host::host_media_writer(std::move(in));
    });

    const base::TimePoint start = clock.now();
    const base::TimePoint stall_from = start + 300ms, stall_until = start + 2300ms, end = start + 3000ms;
    std::vector<base::TaskHandle> feeders;
    for (std::uint8_t n = 0; n < kStreams; ++n) {
      feeders.push_back(base::spawn(ex, [](base::Sender<Bytes> to, base::Clock& c, base::TimePoint from,
                                           base::TimePoint until) -> asio::awaitable<void> {
        for (std::uint32_t seq = 0;; ++seq) {
          const base::TimePoint at = from + seq * kFrameEvery;
          if (at >= until) co_return;
          co_await c.sleep_until(at);
          if (!co_await to.send(video_frame(seq, seq % kKeyframeEvery == 0))) co_return;
        }
      }(encoders[n], clock, start, end)));
    }

    // The session's consumer, which stops taking items for two seconds.
    bool stalled = false;
    while (clock.now() < end + 500ms) {
      if (!stalled && clock.now() >= stall_from) {
        stalled = true;
        co_await clock.sleep_until(stall_until);
      }
      auto item = co_await base::with_timeout(clock, 100ms, items_rx.recv());
      if (!item || !*item) continue;
      auto* from_host = std::get_if<FromHost>(&(*item)->value);
      if (!from_host) continue;
      Seen& lane = seen[(*item)->lane];
      if (const auto* frame = std::get_if<FromHost::Video>(&from_host->value)) {
        lane.frames.push_back(base::load_le<std::uint32_t>(frame->frame.data() + 4));
      } else if (std::holds_alternative<FromHost::RequestKeyframe>(from_host->value)) {
        ++lane.keyframe_requests;
      }
    }
    failures_seen = failures.borrow_and_mark();

    feeders.clear();
    encoders.clear();
    producers.reset();
    writer = {};
    lane_tasks.clear();
    acceptor = {};
    router->close();
  });

  EXPECT_EQ(failures_seen, 0u) << "the host's direct stream opening waited on the controller";
  EXPECT_TRUE(log.lines_with("writing video to the direct path failed").empty())
      << log.lines_with("writing video to the direct path failed").front();
  constexpr std::uint32_t kAfterStall = 115;  // the frames of the first 2.3 s
  for (std::uint8_t n = 0; n < kStreams; ++n) {
    SCOPED_TRACE(static_cast<int>(n));
    const Seen& lane = seen[n];
    ASSERT_FALSE(lane.frames.empty());
    EXPECT_GE(lane.frames.back(), kAfterStall) << "the pictures go on after the stall";
    EXPECT_TRUE(std::is_sorted(lane.frames.begin(), lane.frames.end()));
    EXPECT_GE(lane.keyframe_requests, 1u) << "the frames dropped while the consumer stalled ask for a keyframe";
  }
}

}  // namespace
}  // namespace quillet::link::controller

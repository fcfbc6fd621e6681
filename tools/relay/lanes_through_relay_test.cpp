// A host and a controller exchange sealed frames on every lane kind, both
// ways, through the relay in process: lanes routed by session id, the send
// queue's writers on one side and ordered mergers on the other, a video lane
// per frame, and datagrams sorted by kind.
#include <gtest/gtest.h>

#include "quillet/base/bytes.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/crypto/testing/handshake_pair.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/queue/writer.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::tools::relay {
namespace {

namespace asio = boost::asio;
using namespace link::quic::test;
using link::lanes::IncomingLane;
using link::lanes::LaneClass;
using link::lanes::SessionLanes;
using proto::HostMsg;
using proto::LaneKind;
using proto::LaneSource;

// The keys both peers would derive from one finished handshake.
link::crypto::SessionKeys keys_of(link::crypto::HandshakeSide side) {
  link::crypto::SessionSecrets s;
  s.side = side;
  s.safety_code = "123-456";
  s.k1 = link::crypto::testing::key_from_seed(1);
  s.k2 = link::crypto::testing::key_from_seed(2);
  s.handshake_hash.fill(7);
  return link::crypto::derive_lane_keys(std::move(s));
}

const LaneKind kAllLanes[] = {LaneKind::control(), LaneKind::bulk(),     LaneKind::video(0), LaneKind::video(1),
                              LaneKind::video(2),  LaneKind::video(3), LaneKind::file()};

// Runs one side's writers: a send queue per peer, drained on its Control
// and Bulk lanes.
struct Writers {
  std::shared_ptr<link::queue::SendQueue> queue;
  std::optional<link::queue::SendHandle> handle;
  std::vector<base::TaskHandle> tasks;
  int done = 0;
};

asio::awaitable<bool> start_writers(asio::any_io_executor ex, Writers& w, link::quic::Connection& conn,
                                    std::uint64_t sid, link::crypto::SessionKeys& keys) {
  w.queue = std::make_shared<link::queue::SendQueue>(ex);
  w.handle.emplace(w.queue);
  for (std::size_t lane : {link::queue::kControlQueue, link::queue::kBulkQueue}) {
    const auto kind = lane == link::queue::kControlQueue ? LaneKind::control() : LaneKind::bulk();
    auto stream = co_await link::lanes::open_lane(conn, sid, kind);
    if (!stream) co_return false;
    auto& seal = lane == link::queue::kControlQueue ? keys.control.seal : keys.bulk.seal;
    w.tasks.push_back(base::spawn(ex, [&w, q = w.queue, lane, s = std::move(*stream),
                                       sl = std::move(seal)]() mutable -> base::Awaitable<void> {
      auto r = co_await link::queue::session_queue_writer(q, lane, std::move(s), std::move(sl), nullptr);
      EXPECT_TRUE(r) << r.error().chain_text();
      ++w.done;
    }));
  }
  co_return true;
}

// Everything an ordered lane hands out until its end, decoded as host messages.
asio::awaitable<std::vector<HostMsg>> merged(link::merge::Merger& m) {
  std::vector<HostMsg> out;
  for (;;) {
    auto next = co_await m.next_frame();
    EXPECT_TRUE(next) << next.error().chain_text();
    if (!next || std::holds_alternative<link::merge::MergeOutput::End>(next->value)) co_return out;
    auto& f = std::get<link::merge::MergeOutput::Frame>(next->value);
    EXPECT_EQ(f.source, LaneSource::Relay);
    auto msg = HostMsg::decode(f.plaintext);
    EXPECT_TRUE(msg);
    if (msg) out.push_back(std::get<HostMsg>(*msg));
  }
}

TEST(LanesThroughRelay, TwoPeersExchangeSealedFramesOnEveryLaneInOrder) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    const Bytes init{1, 2, 3};
    auto pair = co_await (*fixture)->pair(init);
    CO_ASSERT_OK(pair);
    const std::uint64_t sid = pair->grant.session_id;
    EXPECT_EQ(pair->incoming.session_id, sid) << "both peers know the session by one id";
    EXPECT_EQ(pair->incoming.init, (Bytes{1, 2, 3}));
    CO_ASSERT(pair->controller->router);  // the controller's link publishes its router

    auto host_lanes = SessionLanes::create(pair->host_router, sid);
    auto ctl_lanes = SessionLanes::create(pair->controller->router, sid);
    auto host_keys = keys_of(link::crypto::HandshakeSide::Host);
    auto ctl_keys = keys_of(link::crypto::HandshakeSide::Controller);
    auto& host_conn = pair->host.connection;
    auto& ctl_conn = pair->controller->connection.connection;

    // Control and Bulk, both ways: queued, sealed, written, merged, opened.
    Writers host_w, ctl_w;
    CO_ASSERT(co_await start_writers(ex, host_w, host_conn, sid, host_keys));
    CO_ASSERT(co_await start_writers(ex, ctl_w, ctl_conn, sid, ctl_keys));
    std::vector<HostMsg> control_msgs, bulk_msgs;
    for (int i = 0; i < 20; ++i) {
      control_msgs.push_back(HostMsg{HostMsg::Mic{proto::MicState{}, "mic " + std::to_string(i)}});
      bulk_msgs.push_back(HostMsg{HostMsg::Clipboard{std::string(100'000 + i, static_cast<char>('a' + i))}});
    }
    for (Writers* w : {&host_w, &ctl_w}) {
      for (int i = 0; i < 20; ++i) {
        CO_ASSERT(w->handle->push(proto::encode_frame(control_msgs[i])));
        CO_ASSERT(w->handle->push(proto::encode_frame(bulk_msgs[i])));
      }
      w->handle.reset();  // the lanes finish once their frames are out
    }
    auto shared = link::merge::MergeShared::create(ex);
    auto at_ctl_control = link::merge::Merger::create(ex, LaneClass::Control, 0, std::move(ctl_lanes.lane(LaneKind::control())),
                                                      std::move(ctl_keys.control.open), shared);
    auto at_ctl_bulk = link::merge::Merger::create(ex, LaneClass::Bulk, 0, std::move(ctl_lanes.lane(LaneKind::bulk())),
                                                   std::move(ctl_keys.bulk.open), shared);
    auto at_host_control = link::merge::Merger::create(
        ex, LaneClass::Control, 0, std::move(host_lanes.lane(LaneKind::control())), std::move(host_keys.control.open),
        link::merge::MergeShared::create(ex));
    auto at_host_bulk = link::merge::Merger::create(ex, LaneClass::Bulk, 0, std::move(host_lanes.lane(LaneKind::bulk())),
                                                    std::move(host_keys.bulk.open), link::merge::MergeShared::create(ex));
    auto ctl_control = co_await merged(at_ctl_control);
    EXPECT_EQ(ctl_control, control_msgs);
    auto ctl_bulk = co_await merged(at_ctl_bulk);
    EXPECT_EQ(ctl_bulk, bulk_msgs);
    auto host_control = co_await merged(at_host_control);
    EXPECT_EQ(host_control, control_msgs);
    auto host_bulk = co_await merged(at_host_bulk);
    EXPECT_EQ(host_bulk, bulk_msgs);
    EXPECT_EQ(host_w.done + ctl_w.done, 4);

    // Video and File lanes, both ways; a video lane per frame.
    for (bool from_host : {true, false}) {
      auto& conn = from_host ? host_conn : ctl_conn;
      auto& to = from_host ? ctl_lanes : host_lanes;
      auto& seal_keys = from_host ? host_keys : ctl_keys;
      auto& open_keys = from_host ? ctl_keys : host_keys;
      for (const auto& kind : kAllLanes) {
        if (kind.type == LaneKind::Type::Control || kind.type == LaneKind::Type::Bulk) continue;
        for (int frame = 0; frame < 2; ++frame) {
          auto lane = co_await link::lanes::open_lane(conn, sid, kind);
          CO_ASSERT_OK(lane);
          Bytes f(4 + 3, 0);
          base::store_le(f.data(), std::uint32_t{3});
          f[4] = kind.code();
          f[5] = static_cast<std::uint8_t>(frame);
          auto& seal = kind.type == LaneKind::Type::Video ? seal_keys.video[kind.stream].seal : seal_keys.control.seal;
          if (kind.type == LaneKind::Type::File) {
            // File lanes carry fetch-keyed data; a plain frame under a test key stands for it.
            link::crypto::SealState file_seal{link::crypto::AesGcmKey(link::crypto::testing::key_from_seed(40)),
                                              static_cast<std::uint64_t>(frame)};
            CO_ASSERT(link::crypto::seal_frame(file_seal, f));
          } else {
            CO_ASSERT(link::crypto::seal_frame(seal, f));
          }
          CO_ASSERT(co_await lane->write(f));
          lane->finish();
          auto got = co_await link::lanes::await_peer_lane(to.lane(kind), std::chrono::steady_clock::now() + 5s);
          CO_ASSERT_OK(got);
          EXPECT_EQ(got->source, LaneSource::Relay);
          auto all = co_await got->stream.read_to_end(1024);
          CO_ASSERT_OK(all);
          Bytes body(all->begin() + 4, all->end());
          link::crypto::OpenState file_open{link::crypto::AesGcmKey(link::crypto::testing::key_from_seed(40)),
                                            link::crypto::ReplayGuard::strict(static_cast<std::uint64_t>(frame))};
          auto& open = kind.type == LaneKind::Type::Video ? open_keys.video[kind.stream].open : file_open;
          CO_ASSERT(link::crypto::open_frame(open, body));
          EXPECT_EQ(body, (Bytes{kind.code(), static_cast<std::uint8_t>(frame), 0}));
        }
      }
    }

    // Datagrams: audio to the audio queue, control to the control queue.
    for (std::uint8_t kind : {0, 1}) {
      Bytes d(12, 0xEE);
      base::store_le(d.data(), sid);
      d[8] = kind;
      CO_ASSERT(host_conn.send_datagram(d));
    }
    auto audio = co_await ctl_lanes.audio().recv();
    auto control = co_await ctl_lanes.control_datagrams().recv();
    CO_ASSERT(audio && control);
    EXPECT_EQ((*audio)[8], 0);
    EXPECT_EQ(control->bytes[8], 1);
    EXPECT_EQ(control->source, LaneSource::Relay);

    co_await pair->close();
    co_await (*fixture)->close();
  },
      1, 60s);  // 4 MB through two connections each way, sealed: seconds under the sanitizers on a busy machine
}

// Writes 1 MiB pieces, counting them, until the stream or 64 MiB stops it.
base::Awaitable<void> write_until_blocked(link::quic::SendStream s, std::shared_ptr<std::size_t> written) {
  const Bytes chunk(std::size_t{1} << 20, 0x5A);
  while (*written < (std::size_t{64} << 20)) {
    if (!co_await s.write(chunk)) co_return;
    *written += chunk.size();
  }
}

TEST(LanesThroughRelay, ALaneCutShortByItsSendersDepartureEndsInAReset) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    const Bytes init{1};  // named: g++ 12 can't take a default braced argument here
    auto pair = co_await (*fixture)->pair(init);
    CO_ASSERT_OK(pair);
    const std::uint64_t sid = pair->grant.session_id;
    auto ctl_lanes = SessionLanes::create(pair->controller->router, sid);

    // The host writes more than the controller, which doesn't read yet,
    // takes in: the relay's carrier waits on the controller's side, not on
    // a read of the host's lane.
    auto lane = co_await link::lanes::open_lane(pair->host.connection, sid, LaneKind::bulk());
    CO_ASSERT_OK(lane);
    auto written = std::make_shared<std::size_t>(0);
    auto writer = base::spawn(ex, write_until_blocked(std::move(*lane), written));
    for (std::size_t seen = ~std::size_t{0}; seen != *written;) {
      seen = *written;
      co_await sleep(300ms);
    }
    pair->host.connection.close(0, "");

    auto got = co_await link::lanes::await_peer_lane(ctl_lanes.lane(LaneKind::bulk()),
                                                     std::chrono::steady_clock::now() + 5s);
    CO_ASSERT_OK(got);
    Bytes buf(std::size_t{1} << 20);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await got->stream.read(buf);
      if (!n) break;
      CO_ASSERT(*n != 0);  // an orderly end would pass a cut lane off as complete
      total += *n;
    }
    EXPECT_LT(total, *written);
    co_await pair->close();
    co_await (*fixture)->close();
  },
      1, 60s);  // megabytes through the relay until the windows fill: seconds under the sanitizers on a busy machine
}

}  // namespace
}  // namespace quillet::tools::relay

// Host messages pushed into the host's send queue cross the relay in
// process and come out of the controller's reader on their own lanes, in
// order, followed by each lane's end.
#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/link/controller/receiver.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/lanes/lane_io.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/queue/send_queue.hpp"
#include "quillet/link/queue/writer.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"
#include "tools/relay/testing/session_fixture.hpp"

// g++ 12 misreads the frame allocation of a large coroutine as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillet::link::controller {
namespace {

namespace asio = boost::asio;
using namespace quic::test;
using proto::HostMsg;
using proto::LaneKind;

// Both sides fill in the same two secrets and differ only in `side`, so what one side's seal state
// produces the other side's open state can read.
crypto::SessionKeys keys_of(crypto::HandshakeSide side) {
  crypto::SessionSecrets s;
  s.side = side;
  s.safety_code = "000-000";
  for (std::size_t i = 0; i < 32; ++i) {
    s.k1.data()[i] = static_cast<std::uint8_t>(i);
    s.k2.data()[i] = static_cast<std::uint8_t>(100 + i);
  }
  return crypto::derive_lane_keys(std::move(s));
}

// Takes everything by value, so the coroutine owns the stream and the seal state for as long as
// the writer runs. A writer's failure is reported here, since the task itself returns nothing.
base::Awaitable<void> write_lane(std::shared_ptr<queue::SendQueue> queue, std::size_t lane, quic::SendStream s,
                                 crypto::SealState seal) {
  auto done = co_await queue::session_queue_writer(std::move(queue), lane, std::move(s), std::move(seal), nullptr);
  EXPECT_TRUE(done) << done.error().chain_text();
}

// Built outside the coroutine: g++ 12 mishandles initializer lists in one.
std::vector<HostMsg> control_messages() {
  proto::HostHello hello;
  hello.hostname = "studio";
  return {
      HostMsg{HostMsg::Hello{hello}},
      HostMsg{HostMsg::Mic{proto::MicState::Ready, std::nullopt}},
      HostMsg{HostMsg::Privacy{proto::PrivacyState::Off, std::nullopt}},
  };
}
// The first message is far larger than the second, so a small message overtaking a large one on
// the same lane would show up as a wrong order.
std::vector<HostMsg> bulk_messages() {
  return {
      HostMsg{HostMsg::Clipboard{std::string(100'000, 'c')}},
      HostMsg{HostMsg::CursorImage{{3, 1}, {2, 2, 0, 0, Bytes(16, 0xAB)}}},
  };
}

// `expected` in order, then the lane's end.
asio::awaitable<void> expect_lane(MergedLane& lane, LaneKind kind, const std::vector<HostMsg>& expected) {
  for (const auto& m : expected) {
    auto got = co_await recv_host_msg(lane, kind);
    CO_ASSERT_OK(got);
    // An empty optional means the lane ended early, and has to be ruled out before the message is
    // dereferenced.
    CO_ASSERT(*got);
    EXPECT_EQ(**got, m);
  }
  // Completes only once the lane's writer has finished its stream, so the send handle must be gone
  // by then.
  auto end = co_await recv_host_msg(lane, kind);
  CO_ASSERT_OK(end);
  EXPECT_FALSE(*end) << "the lane's end";
}

// Messages are encoded into one send queue, sealed by a writer per lane, carried over the relay,
// opened by the lane's merger and decoded by recv_host_msg. The test holds both ends and runs them
// on one executor.
TEST(ReceiverThroughRelay, HostMessagesComeOutOnTheirLanes) {
  // Made outside the coroutine: g++ 12 mishandles initializer lists in one.
  auto host_keys = keys_of(crypto::HandshakeSide::Host);
  auto ctl_keys = keys_of(crypto::HandshakeSide::Controller);
  const Bytes init{1};
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto fixture = tools::relay::testing::SessionFixture::start(ex);
    CO_ASSERT_OK(fixture);
    auto pair = co_await (*fixture)->pair(init, std::nullopt);
    CO_ASSERT_OK(pair);
    const std::uint64_t sid = pair->grant.session_id;
    auto ctl_lanes = lanes::SessionLanes::create(pair->controller->router, sid);

    // The host's side: one send queue, a writer per lane.
    auto queue = std::make_shared<queue::SendQueue>(ex);
    // Kept in an optional so that it can be dropped at a chosen point, after the last push and
    // before the lanes are read to their ends.
    std::optional<queue::SendHandle> handle{queue::SendHandle(queue)};
    auto control_stream = co_await lanes::open_lane(pair->host.connection, sid, LaneKind::control());
    CO_ASSERT_OK(control_stream);
    auto bulk_stream = co_await lanes::open_lane(pair->host.connection, sid, LaneKind::bulk());
    CO_ASSERT_OK(bulk_stream);
    // Each writer is given the seal state of its own lane, matching the open state that the lane's
    // merger takes below.
    auto control_writer = base::spawn(
        ex, write_lane(queue, queue::kControlQueue, std::move(*control_stream), std::move(host_keys.control.seal)));
    auto bulk_writer =
        base::spawn(ex, write_lane(queue, queue::kBulkQueue, std::move(*bulk_stream), std::move(host_keys.bulk.seal)));

    // The controller's side: the two ordered lanes' mergers.
    auto shared = merge::MergeShared::create(ex);
    auto control = merged_lane(merge::Merger::create(ex, lanes::LaneClass::Control, 0,
                                                     std::move(ctl_lanes.lane(LaneKind::control())),
                                                     std::move(ctl_keys.control.open), shared));
    auto bulk = merged_lane(merge::Merger::create(ex, lanes::LaneClass::Bulk, 0,
                                                  std::move(ctl_lanes.lane(LaneKind::bulk())),
                                                  std::move(ctl_keys.bulk.open), shared));

    const std::vector<HostMsg> on_control = control_messages();
    const std::vector<HostMsg> on_bulk = bulk_messages();
    // Pushes alternate between the lanes: control 0, bulk 0, control 1, bulk 1, control 2. Bulk
    // has only two messages, hence the bound.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(handle->push(proto::encode_frame(on_control[i])));
      if (i < on_bulk.size()) {
        EXPECT_TRUE(handle->push(proto::encode_frame(on_bulk[i])));
      }
    }
    handle.reset();  // both lanes finish once sent

    // Control is read to its end before Bulk is touched, so Control has to finish without anyone
    // reading Bulk.
    co_await expect_lane(*control, LaneKind::control(), on_control);
    co_await expect_lane(*bulk, LaneKind::bulk(), on_bulk);
    // Waiting for the writers makes their own checks run before the connections are closed beneath
    // them.
    co_await control_writer.wait();
    co_await bulk_writer.wait();
    // The mergers go before the session and the fixture they read from are closed.
    control.reset();
    bulk.reset();
    co_await pair->close();
    co_await (*fixture)->close();
  });
}

}  // namespace
}  // namespace quillet::link::controller

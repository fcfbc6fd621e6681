// The send queue's admission and order rules, on a manual io_context.
#include "quillet/link/queue/send_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quillet/base/task.hpp"

namespace quillet::link::queue {
namespace {

using proto::HostFrame;
using proto::HostMsg;
using proto::LaneKind;

// `fill` is repeated through the frame, so a test can tell from any byte which push a popped frame
// came from; `slot` matters only for Latest and Keyed.
HostFrame frame_of(LaneKind lane, QueueKind kind, std::size_t length, std::uint8_t fill = 0, std::uint8_t slot = 0) {
  return HostFrame{kind, slot, lane, Bytes(length, fill)};
}

class SendQueueTest : public ::testing::Test {
 protected:
  // Finishes the queue and takes everything the lane still gives.
  std::vector<Bytes> drain(std::size_t lane) {
    // Without this the last pop would wait for another push and the task would never finish.
    // Finishing leaves queued frames in place on both lanes, so a later drain of the other lane
    // still works.
    queue.finish();
    std::vector<Bytes> out;
    auto task = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
      while (auto f = co_await queue.pop(lane)) out.push_back(std::move(*f));
    });
    // A poll that runs out of work stops the io_context, and a stopped one runs nothing until
    // restarted.
    io.restart();
    io.poll();
    EXPECT_TRUE(task.finished());
    return out;
  }

  void settle() {
    io.restart();
    io.poll();
  }

  // Declared before the queue, which takes its executor and must be destroyed first.
  boost::asio::io_context io;
  SendQueue queue{io.get_executor()};
};

TEST_F(SendQueueTest, RefusesFramesBeyondTheirLaneBudget) {
  struct Case {
    LaneKind lane;
    QueueKind kind;
    std::size_t length;  // prefix included; sealed it grows by 20
    bool accepted;
  };
  // With 20 bytes of growth, 65,516 comes to 65,536 and 2,097,132 to 2,097,152, each exactly its
  // budget; one byte more is refused.
  const Case cases[] = {
      {LaneKind::control(), QueueKind::Plain, 65'516, true},
      {LaneKind::control(), QueueKind::Plain, 65'517, false},
      {LaneKind::bulk(), QueueKind::Plain, 2'097'132, true},
      {LaneKind::bulk(), QueueKind::Plain, 2'097'133, false},
      // A latest value always has the Control budget, and goes to the Control lane.
      {LaneKind::control(), QueueKind::Latest, 65'516, true},
      {LaneKind::bulk(), QueueKind::Latest, 65'517, false},
      {LaneKind::control(), QueueKind::Keyed, 65'517, false},
  };
  for (const auto& c : cases) {
    // A new queue for each case, so frames from earlier cases can't turn the answer into Full.
    SendQueue q(io.get_executor());
    auto r = q.push(frame_of(c.lane, c.kind, c.length));
    EXPECT_EQ(r.has_value(), c.accepted) << c.length;
    if (!c.accepted) {
      EXPECT_EQ(r.error(), SendError::TooLarge);
    }
  }
  EXPECT_EQ(fmt::format("{}", SendError::TooLarge), "message exceeds its lane's frame budget");
}

TEST_F(SendQueueTest, AFullFifoRefusesButLatestValuesStillReplaceEachOther) {
  for (std::size_t i = 0; i < kQueueEntries; ++i) {
    ASSERT_TRUE(queue.push(frame_of(LaneKind::control(), QueueKind::Plain, 100, static_cast<std::uint8_t>(i))));
  }
  auto refused = queue.push(frame_of(LaneKind::control(), QueueKind::Plain, 100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SendError::Full);
  EXPECT_EQ(fmt::format("{}", refused.error()), "the session's send queue is full");
  // Slot 1 is outside the FIFO, so the 32 queued entries don't count against it. The second push
  // swaps out 0xA1 before anything pops it.
  ASSERT_TRUE(queue.push(frame_of(LaneKind::control(), QueueKind::Latest, 10, 0xA1, 1)));
  ASSERT_TRUE(queue.push(frame_of(LaneKind::control(), QueueKind::Latest, 10, 0xA2, 1)));

  const auto out = drain(kControlQueue);
  ASSERT_EQ(out.size(), kQueueEntries + 1);
  EXPECT_EQ(out[0], Bytes(10, 0xA2)) << "the newest slot value overtakes the FIFO, the older one is gone";
  for (std::size_t i = 0; i < kQueueEntries; ++i) EXPECT_EQ(out[i + 1].front(), static_cast<std::uint8_t>(i));
}

TEST_F(SendQueueTest, BulkBytesAreBoundedExceptForAnEmptyFifo) {
  // 1,572,864 bytes each: two make 3,145,728, and a third would make 4,718,592, over the limit of
  // 4,194,304.
  const std::size_t mib = 1 << 20, frame = 3 * mib / 2;
  ASSERT_TRUE(queue.push(frame_of(LaneKind::bulk(), QueueKind::Plain, frame)));
  ASSERT_TRUE(queue.push(frame_of(LaneKind::bulk(), QueueKind::Plain, frame)));
  auto refused = queue.push(frame_of(LaneKind::bulk(), QueueKind::Plain, frame));
  ASSERT_FALSE(refused) << "3 MiB queued and 1.5 MiB more is beyond 4 MiB";
  EXPECT_EQ(refused.error(), SendError::Full);
  // The Control lane is not held up by a full Bulk lane.
  EXPECT_TRUE(queue.push(frame_of(LaneKind::control(), QueueKind::Plain, 100)));
  EXPECT_EQ(drain(kBulkQueue).size(), 2u);

  // Two of the largest Bulk frames make 4,194,264 bytes, 40 under the limit, as the queue counts
  // lengths before sealing. The third would pass it.
  SendQueue fresh(io.get_executor());
  EXPECT_TRUE(fresh.push(frame_of(LaneKind::bulk(), QueueKind::Plain, 2'097'132)));
  EXPECT_TRUE(fresh.push(frame_of(LaneKind::bulk(), QueueKind::Plain, 2'097'132)));
  EXPECT_FALSE(fresh.push(frame_of(LaneKind::bulk(), QueueKind::Plain, 2'097'132)));
}

HostMsg displays(std::uint8_t current) {
  // Only `current` varies, which is enough to tell the two display lists apart once encoded.
  return HostMsg{HostMsg::Displays{{proto::DisplayInfo{0, "one"}, proto::DisplayInfo{1, "two"}}, current, {}}};
}

TEST_F(SendQueueTest, AHelloDropsAPendingDisplayListAndHoldsLaterOnesBack) {
  const HostMsg hello{HostMsg::Hello{proto::HostHello{"desk", "TestOS", "1.0"}}};
  const HostMsg notice{HostMsg::Notice{std::nullopt}};
  const HostMsg cursor{HostMsg::Cursor{proto::CursorVisibility::Visible, std::nullopt}};
  ASSERT_TRUE(send_host_msg(queue, notice));
  ASSERT_TRUE(send_host_msg(queue, displays(0)));
  ASSERT_TRUE(send_host_msg(queue, hello));
  ASSERT_TRUE(send_host_msg(queue, displays(1)));
  ASSERT_TRUE(send_host_msg(queue, cursor));

  // Slot 0 has a keyed count of 1, so the first pop skips it and takes slot 1. Notice and Hello
  // follow in FIFO order; popping Hello brings the count to 0, and displays(1) is then free to go.
  const auto out = drain(kControlQueue);
  const auto bytes = [](const HostMsg& m) { return proto::encode_frame(m).frame; };
  // The cursor (slot 1) overtakes at once; the display list waits for the
  // Hello in front of it; the first display list is gone.
  EXPECT_EQ(out, (std::vector<Bytes>{bytes(cursor), bytes(notice), bytes(hello), bytes(displays(1))}));
}

TEST_F(SendQueueTest, ClosingALaneDropsWhatWasQueuedAndRefusesMore) {
  ASSERT_TRUE(queue.push(frame_of(LaneKind::bulk(), QueueKind::Plain, 100)));
  ASSERT_TRUE(queue.push(frame_of(LaneKind::control(), QueueKind::Plain, 100)));
  queue.close_lane(kBulkQueue);
  auto refused = queue.push(frame_of(LaneKind::bulk(), QueueKind::Plain, 100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SendError::Closed);
  EXPECT_EQ(to_error(SendError::Closed).message(), "the session's send queue is closed");
  // The closed lane ends at once with nothing, whereas the Control lane, only finished, still
  // hands out its frame.
  EXPECT_TRUE(drain(kBulkQueue).empty());
  EXPECT_EQ(drain(kControlQueue).size(), 1u) << "the other lane is untouched";
}

TEST_F(SendQueueTest, APopWaitsForAPushAndTheLastHandleEndsTheLanes) {
  auto shared = std::make_shared<SendQueue>(io.get_executor());
  // `shared` keeps the queue alive but doesn't count as a producer; only handles hold the Finisher
  // that ends the lanes.
  std::optional<SendHandle> handle{SendHandle(shared)};
  std::vector<Bytes> got;
  bool ended = false;
  auto writer = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    while (auto f = co_await shared->pop(kControlQueue)) got.push_back(std::move(*f));
    ended = true;
  });
  settle();
  EXPECT_TRUE(got.empty());
  auto copy = *handle;
  ASSERT_TRUE(copy.push(frame_of(LaneKind::control(), QueueKind::Plain, 5, 7)));
  settle();
  EXPECT_EQ(got.size(), 1u);
  handle.reset();
  settle();
  EXPECT_FALSE(ended) << "a copy of the handle is still alive";
  ASSERT_TRUE(copy.push(frame_of(LaneKind::control(), QueueKind::Plain, 5, 8)));
  { auto gone = std::move(copy); }
  // The last push and the finish both happen before the writer runs again. It takes the queued
  // frame first and sees the end only on the next try.
  settle();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quillet::link::queue

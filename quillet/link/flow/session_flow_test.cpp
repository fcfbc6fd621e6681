// A session's feedback reaches the stream it names, and only that one.
#include "quillet/link/flow/session_flow.hpp"

#include <gtest/gtest.h>

namespace quillet::link::flow {
namespace {

using namespace std::chrono_literals;

class SessionFlowTest : public ::testing::Test {
 protected:
  // Registers a frame of 1000 bytes on every stream.
  void send_everywhere() {
    for (std::size_t i = 0; i < SessionFlow::kStreams; ++i) {
      flow.stream(i)->with_state([](RateState& s, base::TimePoint now) { (void)s.append_sent(1000, now); });
    }
  }
  std::array<std::uint32_t, SessionFlow::kStreams> changes() const {
    std::array<std::uint32_t, SessionFlow::kStreams> c{};
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = flow.stream(i)->changes();
    return c;
  }

  // Members are built in this order, so the clock exists before flow takes a reference to it and
  // is destroyed after it.
  base::ManualClock clock;
  SessionFlow flow{clock};
  FlowFeedback& feedback = flow;
};

TEST_F(SessionFlowTest, FeedbackReachesTheNamedStreamOnly) {
  send_everywhere();
  // With one frame in flight per stream, acknowledging seq 1 empties stream 2's history and must
  // leave stream 1's entry alone.
  feedback.on_ack(2, 1, 5000);
  EXPECT_TRUE(flow.stream(2)->snapshot().history.empty());
  EXPECT_EQ(flow.stream(1)->snapshot().history.size(), 1u);

  feedback.on_report(3, 20, 3);
  EXPECT_EQ(flow.stream(3)->current(), 3700u);
  EXPECT_EQ(flow.stream(0)->current(), kInitialBitrate);

  // The first notice on a stream gives false, and a second one 100 ms later gives true and starts
  // recovery. Stream 0's first notice falls between the two on stream 1, so loss state shared by
  // the streams would fail here.
  EXPECT_FALSE(feedback.on_lost(1, 0));
  clock.advance(100ms);
  EXPECT_FALSE(feedback.on_lost(0, 0));  // another stream's first notice
  EXPECT_TRUE(feedback.on_lost(1, 0));
  EXPECT_TRUE(flow.stream(1)->is_recovering());
  EXPECT_FALSE(flow.stream(0)->is_recovering());
}

TEST_F(SessionFlowTest, AStreamBeyondTheSessionsIsIgnored) {
  send_everywhere();
  const auto before = changes();
  // 4 is the first index past the last stream, and 255 is the largest the type can hold.
  for (std::uint8_t stream : {std::uint8_t{4}, std::uint8_t{255}}) {
    feedback.on_ack(stream, 1, 5000);
    feedback.on_report(stream, 20, 20);
    EXPECT_FALSE(feedback.on_lost(stream, 0));
    // On a real stream a second notice after this wait gives true, so false here shows that the
    // first left no trace.
    clock.advance(100ms);
    EXPECT_FALSE(feedback.on_lost(stream, 0));
  }
  EXPECT_EQ(changes(), before);
}

TEST_F(SessionFlowTest, AHistoryResetReachesEveryStream) {
  send_everywhere();
  feedback.reset_history(true);
  for (std::size_t i = 0; i < SessionFlow::kStreams; ++i) {
    const RateState s = flow.stream(i)->snapshot();
    EXPECT_TRUE(s.history.empty()) << i;
    EXPECT_EQ(s.ignore_acks_until, 1u) << i;
  }
}

}  // namespace
}  // namespace quillet::link::flow

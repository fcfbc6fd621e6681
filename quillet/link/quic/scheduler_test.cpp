#include "quillet/link/quic/scheduler.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace quillet::link::quic {
namespace {

// The order in which streams get packets when each stream has `packets[i]`
// packets' worth of data.
std::vector<std::int64_t> turns(StreamScheduler& s, std::vector<std::pair<std::int64_t, int>> left) {
  std::vector<std::int64_t> order;
  while (auto id = s.front()) {
    order.push_back(*id);
    for (auto& [sid, n] : left)
      if (sid == *id && --n == 0) s.remove(sid);
    s.rotate(*id);
  }
  return order;
}

TEST(StreamScheduler, HigherPriorityFirstThenRoundRobinAmongEquals) {
  StreamScheduler s;
  s.mark_ready(2, 1);   // video
  s.mark_ready(6, 1);   // bulk
  s.mark_ready(10, 0);  // file
  s.mark_ready(14, 10); // control
  EXPECT_EQ(turns(s, {{2, 3}, {6, 2}, {10, 2}, {14, 2}}),
            (std::vector<std::int64_t>{14, 14, 2, 6, 2, 6, 2, 10, 10}));
}

// Packets of 1,400 bytes: a turn is 12 of them (11 fall short of kTurnBytes).
TEST(StreamScheduler, EqualPrioritiesTakeTurnsOfTurnBytes) {
  constexpr std::size_t kPacket = 1'400;
  constexpr int kPerTurn = static_cast<int>((kTurnBytes + kPacket - 1) / kPacket);
  StreamScheduler s;
  s.mark_ready(2, 1);
  s.mark_ready(6, 1);
  auto send = [&](int packets) {
    std::vector<std::int64_t> order;
    for (int i = 0; i < packets; ++i) {
      order.push_back(*s.front());
      s.sent(order.back(), kPacket);
    }
    return order;
  };
  std::vector<std::int64_t> expected(kPerTurn, 2);
  expected.insert(expected.end(), kPerTurn, 6);
  expected.insert(expected.end(), 3, 2);
  EXPECT_EQ(send(2 * kPerTurn + 3), expected);
  // Control comes first even in the middle of a turn; the turn then goes on
  // where it stopped.
  s.mark_ready(14, 10);
  EXPECT_EQ(send(1), std::vector<std::int64_t>{14});
  s.remove(14);
  EXPECT_EQ(send(kPerTurn - 3), std::vector<std::int64_t>(kPerTurn - 3, 2));
  EXPECT_EQ(s.front(), 6);
  // A stream with nothing to send this time gives up the rest of its turn.
  s.rotate(6);
  EXPECT_EQ(send(kPerTurn), std::vector<std::int64_t>(kPerTurn, 2));
}

TEST(StreamScheduler, PriorityChangeAndSkipping) {
  StreamScheduler s;
  s.mark_ready(1, 0);
  s.mark_ready(2, 0);
  s.mark_ready(1, 5);  // raised
  EXPECT_EQ(s.front(), 1);
  EXPECT_EQ(s.first_not([](std::int64_t id) { return id == 1; }), 2);
  EXPECT_EQ(s.first_not([](std::int64_t) { return true; }), std::nullopt);
  s.mark_ready(2, 0);  // already there: stays once
  s.remove(1);
  s.remove(2);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.front(), std::nullopt);
}

}  // namespace
}  // namespace quillet::link::quic

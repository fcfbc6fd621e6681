/*
 * Checks take_arrival against a table of cases, each giving stream 0's frames, the frame asked
 * for, its expected arrival and what must remain.
 */
#include "tools/connect/acknowledge.hpp"

#include <gtest/gtest.h>

namespace quillet::tools::connect {
namespace {

using Frames = std::deque<std::pair<std::uint32_t, std::uint64_t>>;

TEST(Acknowledge, TakesTheFramesArrivalAndEveryOlderFrame) {
  struct Case {
    const char* name;
    Frames unacked;
    std::uint8_t stream;
    std::uint32_t seq;
    std::optional<std::uint64_t> arrived;
    Frames left;
  };
  const std::vector<Case> cases{
      {"in the middle", {{5, 500}, {6, 600}, {7, 700}}, 0, 6, 600, {{7, 700}}},
      {"the newest", {{5, 500}, {6, 600}}, 0, 6, 600, {}},
      {"unknown", {{5, 500}, {6, 600}}, 0, 9, std::nullopt, {{5, 500}, {6, 600}}},
      {"across the wrap",
       {{0xfffffffe, 1}, {0xffffffff, 2}, {0, 3}, {1, 4}},
       0, 0, 3, {{1, 4}}},
      {"beyond the table", {{5, 500}}, 4, 5, std::nullopt, {{5, 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link::controller::AckTable table;
    table.streams[0].unacked = c.unacked;
    EXPECT_EQ(take_arrival(table, c.stream, c.seq), c.arrived);
    // Compared on failure too: asking for 9 must leave 5 and 6.
    EXPECT_EQ(table.streams[0].unacked, c.left);
  }
}

}  // namespace
}  // namespace quillet::tools::connect

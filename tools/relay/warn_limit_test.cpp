/*
 * Checks the limiter's counts and period boundaries at fixed times, with no real clock.
 */
#include "tools/relay/warn_limit.hpp"

#include <gtest/gtest.h>

namespace quillet::tools::relay {
namespace {

using namespace std::chrono_literals;

TEST(WarnLimiter, OneLineAKindAPeriodWithTheCountHeldBack) {
  WarnLimiter w(1min);
  const base::TimePoint t0{};
  EXPECT_EQ(w.allow("dropped", t0), 0u) << "the first is written";
  EXPECT_EQ(w.allow("full", t0), 0u) << "kinds count apart";
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(w.allow("dropped", t0 + 59s));
  EXPECT_EQ(w.allow("dropped", t0 + 60s), 1000u) << "a period later, with the count";
  EXPECT_FALSE(w.allow("dropped", t0 + 61s));
  EXPECT_FALSE(w.allow("dropped", t0 + 62s));

  // The sweep writes what a burst left behind, then forgets quiet kinds.
  EXPECT_TRUE(w.take_held_back(t0 + 119s).empty()) << "the period isn't over";
  // The period runs from the line at 60 s, so it ends at 120 s exactly, and the two held back are
  // those of 61 s and 62 s.
  const auto held = w.take_held_back(t0 + 120s);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], std::make_pair(std::string("dropped"), std::size_t{2}));
  EXPECT_FALSE(w.allow("dropped", t0 + 121s)) << "the sweep's line counts as the period's";
  // The one held back at 121 s is reported, which restarts the period at 300 s with a count of
  // zero; the sweep at 400 s therefore erases the kind.
  EXPECT_TRUE(w.take_held_back(t0 + 300s).size() == 1u);
  EXPECT_TRUE(w.take_held_back(t0 + 400s).empty());
  EXPECT_EQ(w.allow("dropped", t0 + 401s), 0u) << "a kind quiet for a period starts afresh";
}

}  // namespace
}  // namespace quillet::tools::relay

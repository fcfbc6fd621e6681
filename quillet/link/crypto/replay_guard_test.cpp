/*
 * Drives the guard in both modes through literal counter sequences, mostly with a helper that
 * chains check and accept, and reads the exposed state to pin down the next counter and the
 * bitmap.
 */
#include "quillet/link/crypto/replay_guard.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillet::link::crypto {
namespace {

// Offers c and records it when allowed, as `open` does after authentication.
bool offer(ReplayGuard& g, std::uint64_t c) {
  if (!g.check(c)) return false;
  g.accept(c);
  return true;
}

TEST(StrictGuard, TakesOnlyTheNextCounter) {
  auto g = ReplayGuard::strict();
  EXPECT_TRUE(offer(g, 0));
  EXPECT_TRUE(offer(g, 1));
  EXPECT_FALSE(offer(g, 1));  // repeated
  EXPECT_FALSE(offer(g, 3));  // jump
  EXPECT_EQ(std::get<ReplayGuard::Strict>(g.state()).expected, 2u);
  EXPECT_TRUE(offer(g, 2));
}

TEST(StrictGuard, SaturatesAtTheTop) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto g = ReplayGuard::strict(kMax - 1);
  EXPECT_TRUE(offer(g, kMax - 1));
  // Stopping at the top value matters: a wrap to 0 would make old counters match again.
  EXPECT_EQ(std::get<ReplayGuard::Strict>(g.state()).expected, kMax);
}

TEST(WindowGuard, FollowsTheSlidingWindow) {
  auto g = ReplayGuard::window();
  for (std::uint64_t c = 0; c < 10; ++c) ASSERT_TRUE(offer(g, c));
  EXPECT_FALSE(offer(g, 5));
  // Jumps over 10 and 11: the shift is 12 - 10 + 1 = 3, which leaves their bits (d = 2 and d = 1)
  // clear, so each can still arrive once.
  EXPECT_TRUE(offer(g, 12));
  EXPECT_EQ(std::get<ReplayGuard::Window>(g.state()).next, 13u);
  EXPECT_TRUE(offer(g, 10));
  EXPECT_TRUE(offer(g, 11));
  EXPECT_FALSE(offer(g, 10));
  EXPECT_FALSE(offer(g, 11));
  EXPECT_FALSE(offer(g, 12));

  // The shift is 200 - 13 + 1 = 188, wider than the window, so the bitmap restarts with just the
  // newest bit.
  EXPECT_TRUE(offer(g, 200));
  const auto& w = std::get<ReplayGuard::Window>(g.state());
  EXPECT_EQ(w.next, 201u);
  EXPECT_TRUE(w.bitmap == 1);
  EXPECT_TRUE(offer(g, 73));   // d = 127, never seen
  EXPECT_FALSE(offer(g, 72));  // d = 128
  EXPECT_FALSE(offer(g, 9));   // never refused before, but out of the window now
  EXPECT_FALSE(offer(g, 73));
}

TEST(WindowGuard, ShiftsKeepEarlierBitsUntilTheyFallOut) {
  auto g = ReplayGuard::window();
  ASSERT_TRUE(offer(g, 0));
  // The shift is 127 - 1 + 1 = 127, the largest that still keeps the bit of counter 0.
  ASSERT_TRUE(offer(g, 127));  // 0 is now at d = 127
  EXPECT_FALSE(offer(g, 0));
  ASSERT_TRUE(offer(g, 128));  // 0 leaves the window, 1 is at d = 127
  EXPECT_FALSE(offer(g, 0));
  EXPECT_TRUE(offer(g, 1));
  EXPECT_TRUE(offer(g, 64));
  EXPECT_FALSE(offer(g, 64));
}

TEST(WindowGuard, ACheckAloneChangesNothing) {
  auto g = ReplayGuard::window();
  EXPECT_TRUE(g.check(5));
  // Would be refused if the first check had recorded 5.
  EXPECT_TRUE(g.check(5));
  EXPECT_EQ(std::get<ReplayGuard::Window>(g.state()).next, 0u);
}

}  // namespace
}  // namespace quillet::link::crypto

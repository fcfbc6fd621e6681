// The session's display probe on a manual clock: what a session starts
// with, and the wait for a display to show up.
#include "quillet/app/host/session/display_probe.hpp"

#include <gtest/gtest.h>

#include "quillet/app/host/session/testing/fake_neighbours.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"

namespace quillet::host {
namespace {

using namespace std::chrono_literals;

// Counts listings in looks_, so a test decides at which look a display appears; the probe's lambda
// keeps a pointer to the fixture, which must outlive it.
class DisplayProbeTest : public base::testing::IoTest {
 protected:
  // The probe with `displays` listed from the `looks`-th look on.
  SystemDisplayProbe probe(std::vector<DisplayInfo> displays, int from_look = 1,
                           std::optional<std::string> session_type = std::nullopt) {
    return SystemDisplayProbe(
        ex(), ProbeSources{
                  .displays = [this, displays, from_look] {
                    // The count rises before the comparison: with from_look 3, looks 1 and 2 list
                    // nothing and the third lists the displays.
                    return ++looks_ >= from_look ? displays : std::vector<DisplayInfo>{};
                  },
                  .codecs = [] { return std::vector<proto::Codec>{proto::Codec::H264}; },
                  .session_type = [session_type] { return session_type; },
              });
  }

  int looks_ = 0;
};

TEST_F(DisplayProbeTest, WaitingLooksEvery300MsUntilADisplayOrTheDeadline) {
  struct Case {
    std::string name;
    int from_look;  // 0: never
    base::Duration found_after;
    std::size_t found;
  };
  // Looks at 300, 600 and 900 ms make the third one land at 900 ms. A 15 s wait has room for 50
  // looks, so a display due at look 1000 stays unseen.
  const std::vector<Case> cases = {
      {"present at once", 1, 300ms, 1},
      {"comes at the third look", 3, 900ms, 1},
      {"never comes", 1000, 15s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the count must start again from zero.
    looks_ = 0;
    auto p = probe({testing::display(0, "A", true)}, c.from_look);
    std::optional<std::vector<DisplayInfo>> got;
    auto task = base::spawn(ex(), [&]() -> base::Awaitable<void> { got = co_await p.wait_for_displays(clock, 15s); });
    const auto start = clock.now();
    settle();
    // Steps of 100 ms divide the 300 ms poll, so the finish time is measured exactly; the 20 s
    // limit ends the loop if the wait overruns its 15 s.
    while (!got && clock.now() - start < 20s) {
      clock.advance(100ms);
      settle();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(clock.now() - start, c.found_after);
    EXPECT_EQ(got->size(), c.found);
  }
}

TEST_F(DisplayProbeTest, TheStartProbeSaysWhenTheSessionIsWayland) {
  for (const auto& [type, notices] : std::vector<std::pair<std::optional<std::string>, std::size_t>>{
           {std::nullopt, 0}, {"x11", 0}, {"wayland", 1}}) {
    SCOPED_TRACE(type.value_or("unset"));
    auto p = probe({testing::display(0, "A", true)}, 1, type);
    std::optional<SessionProbe> got;
    auto task = base::spawn(ex(), [&]() -> base::Awaitable<void> { got = co_await p.probe_session_start(); });
    settle();
    ASSERT_TRUE(got);
    // The display and codec must come through whatever the session type is.
    EXPECT_EQ(got->displays.size(), 1u);
    EXPECT_EQ(got->codecs, std::vector<proto::Codec>{proto::Codec::H264});
    ASSERT_EQ(got->notices.size(), notices);
    if (notices) {
      EXPECT_EQ(got->notices[0], proto::Notice{proto::Notice::Wayland{}});
    }
  }
}

}  // namespace
}  // namespace quillet::host

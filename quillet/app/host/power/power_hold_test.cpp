/*
 * Tests the counting of holders and the handling of failures against a fake that records each call
 * by name. A test drives hold() and clear(), then compares what take() returns with the calls it
 * expects, and checks the log lines captured meanwhile. The fake can refuse creation or the system
 * type, which shows that a failure costs the request but not the count.
 */
#include "quillet/app/host/power/power_hold.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::host::power {
namespace {

using Calls = std::vector<std::string>;

// Records every call; creation and the system request can be refused.
class FakeRequests final : public PowerRequests {
 public:
  base::Result<void> create() override {
    // Recorded before the refusal, so a refused call still shows up in the lists.
    calls.push_back("create");
    if (refuse_create) return base::fail("Access is denied");
    return {};
  }
  base::Result<void> set(PowerRequestType type) override {
    calls.push_back(type == PowerRequestType::System ? "set system" : "set display");
    if (refuse_system && type == PowerRequestType::System) return base::fail("Access is denied");
    return {};
  }
  void clear(PowerRequestType type) override {
    calls.push_back(type == PowerRequestType::System ? "clear system" : "clear display");
  }
  void close() override { calls.push_back("close"); }
  void wake_display() override { calls.push_back("wake"); }
  // Leaves the record empty, so an expectation sees just the calls made since the take() before
  // it.
  Calls take() { return std::exchange(calls, {}); }
  Calls calls;
  bool refuse_create = false;
  bool refuse_system = false;
};

TEST(PowerHold, TheFirstSessionSetsTheRequestAndTheLastClearsIt) {
  base::testing::LogCapture log{"info"};
  auto requests = std::make_shared<FakeRequests>();
  PowerHold hold(requests);
  bool first = false, second = false;
  hold.hold(first, false);
  EXPECT_EQ(requests->take(), (Calls{"create", "set system", "set display", "wake"}));
  hold.hold(second, true);
  EXPECT_EQ(requests->take(), Calls{}) << "only counted, and no wake for a controller that asked for privacy";
  // second is already true: the count goes from 2 to 3 and hold() gives one back, with no system
  // call.
  hold.hold(second, true);
  EXPECT_EQ(hold.holders(), 2u) << "a session that held already counts once";
  hold.clear();
  EXPECT_EQ(requests->take(), Calls{});
  hold.clear();
  EXPECT_EQ(requests->take(), (Calls{"clear system", "clear display", "close"}));
  // One clear() too many: the count is 0 and no request is left, so nothing is sent or logged.
  hold.clear();
  EXPECT_EQ(hold.holders(), 0u) << "never below none";
  EXPECT_EQ(requests->take(), Calls{});
  EXPECT_EQ(log.lines_with("keeping the display on while controllers are connected").size(), 1u);
  EXPECT_EQ(log.lines_with("the display may turn off again").size(), 1u);
}

TEST(PowerHold, FailuresAreLoggedAndNeverStopASession) {
  base::testing::LogCapture log{"info"};
  auto requests = std::make_shared<FakeRequests>();
  PowerHold hold(requests);
  requests->refuse_system = true;
  bool one = false;
  hold.hold(one, true);
  EXPECT_EQ(requests->take(), (Calls{"create", "set system", "set display"})) << "the other type is still set";
  EXPECT_EQ(log.lines_with("can't keep the computer awake (POWER_REQUEST_TYPE(1)): Access is denied").size(), 1u);
  hold.clear();
  // Both types are cleared although setting the system one was refused: clear() doesn't track
  // which of them took effect.
  EXPECT_EQ(requests->take(), (Calls{"clear system", "clear display", "close"}));

  // No request made: the holder counts, nothing is cleared, and the next
  // first holder tries again.
  requests->refuse_create = true;
  bool two = false;
  hold.hold(two, false);
  EXPECT_EQ(hold.holders(), 1u);
  EXPECT_EQ(log.lines_with("can't create a power request: Access is denied").size(), 1u);
  hold.clear();
  // Covers the hold and the clear together: with no request made there is neither a set nor a
  // close.
  EXPECT_EQ(requests->take(), (Calls{"create", "wake"}));
  EXPECT_TRUE(log.lines_with("the display may turn off again").size() == 1u) << "only the earlier request's";
  requests->refuse_create = false;
  bool three = false;
  // The count is back at 0, so this is a first holder again and create is called anew.
  // refuse_system still holds, but the attempt is recorded.
  hold.hold(three, true);
  EXPECT_EQ(requests->take(), (Calls{"create", "set system", "set display"}));
}

}  // namespace
}  // namespace quillet::host::power

// Moving to the input desktop over a fake set of desktops: nothing when the
// thread is there already, a switch that closes the old handle, a refusal
// that keeps the thread where it is.
#include "quillet/app/host/input/input_desktop.hpp"

#include <gtest/gtest.h>

#include <map>

#include "quillet/base/testing/log_capture.hpp"

namespace quillet::input {
namespace {

class FakeDesktops final : public InputDesktops {
 public:
  std::map<Handle, std::string> names;  // every handle opened, by its desktop's name
  std::string input = "Default";
  std::string thread = "Default";
  bool refuse = false;
  std::vector<std::string> log;

  std::optional<Handle> open_input_desktop() override {
    const Handle h = next_++;
    names[h] = input;
    log.push_back("open " + input);
    return h;
  }
  Handle thread_desktop() override {
    names[0] = thread;
    return 0;
  }
  std::optional<std::string> name(Handle h) override { return names.at(h); }
  base::Result<void> set_thread_desktop(Handle h) override {
    if (refuse) return base::fail("Access is denied");
    thread = names.at(h);
    log.push_back("set " + thread);
    return {};
  }
  void close(Handle h) override { log.push_back("close " + names.at(h)); }

 private:
  Handle next_ = 1;
};

TEST(InputDesktop, FollowsTheInputDesktopClosingOnlyWhatItLeaves) {
  base::testing::LogCapture logs("debug");
  FakeDesktops d;
  DesktopSlot slot;
  switch_to_input_desktop(d, slot);
  switch_to_input_desktop(d, slot);
  EXPECT_EQ(d.log, (std::vector<std::string>{"open Default", "close Default", "open Default", "close Default"}))
      << "already there: nothing switched, nothing logged";
  EXPECT_TRUE(logs.lines_with("input desktop").empty());

  d.log.clear();
  d.input = "Winlogon";  // the lock screen comes up
  switch_to_input_desktop(d, slot);
  d.input = "Default";  // and goes
  switch_to_input_desktop(d, slot);
  EXPECT_EQ(d.log, (std::vector<std::string>{"open Winlogon", "set Winlogon", "open Default", "set Default",
                                              "close Winlogon"}));
  EXPECT_EQ(logs.lines_with("switched to the input desktop \"Winlogon\"").size(), 1u);

  d.log.clear();
  d.input = "Winlogon";
  d.refuse = true;
  switch_to_input_desktop(d, slot);
  EXPECT_EQ(d.log, (std::vector<std::string>{"open Winlogon", "close Winlogon"})) << "the thread stays";
  EXPECT_EQ(d.thread, "Default");
  EXPECT_EQ(logs.lines_with("can't switch to the input desktop \"Winlogon\": Access is denied").size(), 1u);
  d.refuse = false;
  switch_to_input_desktop(d, slot);
  EXPECT_EQ(d.thread, "Winlogon") << "the next call tries again";
}

TEST(InputDesktop, TheXDisplayIsTheOneDesktop) {
  base::testing::LogCapture logs("debug");
  switch_to_input_desktop();
  switch_to_input_desktop();
  EXPECT_TRUE(logs.lines_with("input desktop").empty());
}

}  // namespace
}  // namespace quillet::input

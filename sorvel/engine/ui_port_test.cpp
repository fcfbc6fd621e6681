/*
 * Checks UiPort with a hand-driven UI loop and clock: posted work waits in the loop until a test
 * drains it, and timers fire only when the clock is advanced. The fixture is built on the test's
 * thread, which therefore counts as the UI thread, while other threads play the workers. The
 * handler set in SetUp writes each message to `seen` as "number:wparam".
 */
#include "sorvel/engine/ui_port.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "sorvel/base/testing/manual_ui_loop.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;

struct UiPortTest : ::testing::Test {
  quillet::base::ManualClock clock;
  base::testing::ManualUiLoop loop{clock};
  base::RecordedMessageBoxes boxes;
  UiPort port{loop, boxes};
  std::vector<std::string> seen;
  void SetUp() override {
    port.SetHandler([this](WindowMessage m, std::intptr_t w) {
      seen.push_back(std::to_string(static_cast<unsigned>(m)) + ":" + std::to_string(w));
    });
  }
};

TEST_F(UiPortTest, MessagesAndDisplayRequestsRunOnTheLoopInPostingOrder) {
  EXPECT_EQ(static_cast<unsigned>(WindowMessage::kStartupDone), 0x4C8u);
  EXPECT_EQ(static_cast<unsigned>(WindowMessage::kVideoFrame), 0x4D2u);
  std::thread worker([&] {
    port.Post(WindowMessage::kGameStateChanged, 1);
    port.RunOnUi([&] { seen.push_back("text"); });
    port.Post(WindowMessage::kGameTaskDone, 0);
  });
  worker.join();
  // The worker has finished, yet nothing has run: posting only queues.
  EXPECT_TRUE(seen.empty());
  loop.drain();
  // 0x400 is 1024, so 1024 + 202 = 1226 and 1024 + 201 = 1225.
  EXPECT_EQ(seen, (std::vector<std::string>{"1226:1", "text", "1225:0"}));
}

TEST_F(UiPortTest, ABoxHoldsItsWorkerUntilClosedAndTeardownFreesWaiters) {
  auto answer = std::async(std::launch::async, [&] { return port.MessageBox({"请先下载游戏。", "Sorvel"}); });
  while (loop.pending() == 0) std::this_thread::yield();
  // The box is queued but not shown, so its worker must still be blocked.
  EXPECT_EQ(answer.wait_for(10ms), std::future_status::timeout);
  loop.drain();  // the box is shown and closed
  EXPECT_TRUE(answer.get());
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "请先下载游戏。");

  auto waiting = std::async(std::launch::async, [&] { return port.MessageBox({"never shown", ""}); });
  while (loop.pending() == 0) std::this_thread::yield();
  // The second box is still in the queue here; the teardown alone has to wake its worker.
  port.Teardown();
  EXPECT_FALSE(waiting.get());
  port.Post(WindowMessage::kStartupDone);
  loop.drain();
  // Draining runs the queued box's work, which finds the port torn down and shows nothing.
  EXPECT_EQ(boxes.shown().size(), 1u);
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(port.MessageBox({"after", ""}));
}

TEST_F(UiPortTest, TimersRunOnTheClock) {
  int ticks = 0;
  port.StartTimer(kTimerDownloadProgress, kProgressPeriod, [&] { ++ticks; });
  EXPECT_TRUE(port.TimerRunning(kTimerDownloadProgress));
  loop.advance(100ms);
  // With a 33 ms period, 100 ms hold ticks at 33, 66 and 99.
  EXPECT_EQ(ticks, 3);
  port.StopTimer(kTimerDownloadProgress);
  loop.advance(100ms);
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(port.TimerRunning(kTimerNewsMarquee));
}

}  // namespace
}  // namespace sorvel::engine

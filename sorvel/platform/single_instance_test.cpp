#include "sorvel/platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/platform/testing/child_output.hpp"

namespace sorvel::platform {
namespace {

using namespace std::chrono_literals;

struct SingleInstanceTest : ::testing::Test {
  base::testing::TempDir runtime;
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1); }
};

TEST_F(SingleInstanceTest, ASecondTakerFailsAndItsRequestReachesTheHolder) {
  auto holder = spawn({SORVEL_PLATFORM_PROBE, "hold", "Launcher"}, {.pipe_stdin = true, .pipe_output = true});
  ASSERT_TRUE(holder) << holder.error().chain_text();
  std::string out;
  ASSERT_EQ(testing::read_line(holder->output_fd.get(), out), "held");

  auto second = SingleInstance::try_acquire("Launcher");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(send_present("Launcher"));
  EXPECT_EQ(testing::read_line(holder->output_fd.get(), out), "present");

  // Another process as the second start: it says it sent the request.
  auto taker = spawn({SORVEL_PLATFORM_PROBE, "take", "Launcher"}, {.pipe_output = true});
  ASSERT_TRUE(taker);
  EXPECT_EQ(testing::read_all(taker->output_fd.get()), "sent\n");
  EXPECT_EQ(wait_exit(taker->pid, 5s).value(), 1);
  EXPECT_EQ(testing::read_line(holder->output_fd.get(), out), "present");

  // A holder killed outright leaves the lock free at once.
  ASSERT_TRUE(kill_now(holder->pid));
  ASSERT_EQ(wait_exit(holder->pid, 5s).value(), 128 + SIGKILL);
  auto third = SingleInstance::try_acquire("Launcher");
  ASSERT_TRUE(third);
  EXPECT_NE(*third, nullptr);
  EXPECT_TRUE(std::filesystem::exists(runtime / "Launcher.sock"));  // the stale socket was replaced
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefused) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<uid_t> asked;
  auto holder = SingleInstance::try_acquire("Guarded", [&](uid_t uid) {
    std::lock_guard lock(m);
    asked = uid;
    cv.notify_all();
    return false;  // as if the peer were someone else
  });
  ASSERT_TRUE(holder && *holder);
  int presented = 0;
  (*holder)->on_present([&] { ++presented; });
  // The holder may close the refused connection before the request is
  // written, and the sender then sees a broken pipe: either way the holder
  // was asked about the peer, which is what counts here.
  (void)send_present("Guarded");
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return asked.has_value(); }));
  EXPECT_EQ(*asked, ::getuid());
  holder->reset();  // joins the listener: whatever it would have done is done
  EXPECT_EQ(presented, 0);
}

TEST_F(SingleInstanceTest, RequestsBeforeAHandlerAreKeptAndNoHolderMeansAnError) {
  EXPECT_FALSE(send_present("Nobody"));
  auto holder = SingleInstance::try_acquire("Early");
  ASSERT_TRUE(holder && *holder);
  ASSERT_TRUE(send_present("Early"));
  // Whether the request is taken before or after the handler comes, the
  // handler sees it once.
  std::mutex m;
  std::condition_variable cv;
  int presented = 0;
  (*holder)->on_present([&] {
    std::lock_guard lock(m);
    ++presented;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return presented > 0; }));
  EXPECT_EQ(presented, 1);
}

}  // namespace
}  // namespace sorvel::platform

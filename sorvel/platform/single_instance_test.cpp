#include "sorvel/platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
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

// A holder passes its lock and listener on to a new build: from then on
// both hold the lock, so it is never free while it changes hands, and the
// holder, away, leaves the requests to the one it passed them to.
TEST_F(SingleInstanceTest, APassedOnLockIsNeverFreeAndItsRequestsGoWhereTheyWerePassed) {
  auto holder = SingleInstance::try_acquire("Handed");
  ASSERT_TRUE(holder && *holder);
  const auto fds = (*holder)->handover_fds();
  // A new build of our own process, and one in a process of its own.
  auto adopted = SingleInstance::adopt("Handed", ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0),
                                       ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(adopted) << adopted.error().chain_text();
  auto child = spawn_watched({"sleep", "60"}, {}, fds);
  ASSERT_TRUE(child) << child.error().chain_text();

  std::mutex m;
  std::condition_variable cv;
  int by_holder = 0, by_adopted = 0;
  const auto counter = [&](int& n) {
    return [&] {
      std::lock_guard lock(m);
      ++n;
      cv.notify_all();
    };
  };
  (*holder)->on_present(counter(by_holder));
  (*holder)->set_away(true);
  (*adopted)->on_present(counter(by_adopted));
  ASSERT_TRUE(send_present("Handed"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return by_adopted == 1; }));
  }
  // Back, the holder takes the requests again.
  (*holder)->set_away(false);
  adopted->reset();
  ASSERT_TRUE(send_present("Handed"));
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return by_holder == 1; }));
  }
  EXPECT_EQ(by_adopted, 1);

  // Neither going frees the lock while the child holds it.
  holder->reset();
  auto third = SingleInstance::try_acquire("Handed");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, nullptr);
  ASSERT_TRUE(end_process(*child, 5s));
  third = SingleInstance::try_acquire("Handed");
  ASSERT_TRUE(third);
  EXPECT_NE(*third, nullptr);
}

TEST_F(SingleInstanceTest, OnlyTheHeldLockAndItsListenerCanBeTakenOver) {
  auto holder = SingleInstance::try_acquire("Held");
  ASSERT_TRUE(holder && *holder);
  const auto fds = (*holder)->handover_fds();
  const auto copy = [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); };
  EXPECT_FALSE(SingleInstance::adopt("Held", ::open("/dev/null", O_RDONLY | O_CLOEXEC), copy(fds[1])));
  EXPECT_FALSE(SingleInstance::adopt("Held", copy(fds[1]), copy(fds[0])));
  EXPECT_FALSE(SingleInstance::adopt("Other", copy(fds[0]), copy(fds[1])));
  // A lock file of that name that this descriptor doesn't hold.
  auto other = SingleInstance::try_acquire("Free");
  ASSERT_TRUE(other && *other);
  const auto free_fds = (*other)->handover_fds();
  const int unheld = ::open((runtime / "Free.lock").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_FALSE(SingleInstance::adopt("Free", unheld, copy(free_fds[1])));
}

}  // namespace
}  // namespace sorvel::platform

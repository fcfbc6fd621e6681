// The shell's life on the loop, under the sanitizers: shells made and ended
// in a loop leave no source on the default context that names them (work
// queued from other threads, an exit, an early SIGTERM), and window work
// from the runtime waits for the loop without holding a runtime thread.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtk/gtk.h>

#include "quillet/app/shell/loop_work.hpp"
#include "quillet/platform/linux/gtk/gtk_shell.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::gtk {
namespace {

base::Result<shell::PageAsset> no_assets(std::string_view) { return base::fail("no pages here"); }

void drain_default_context() {
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

class GtkShellLifeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = platform::x11::testing::Xvfb::start("640x480x24");
    ASSERT_TRUE(xvfb) << fmt::format("{:#}", xvfb.error());
    xvfb_ = std::move(*xvfb).release();
    ::setenv("DISPLAY", xvfb_->display_name().c_str(), 1);
    // The accessibility bridge keeps what it read from its bus for good,
    // which the leak check would report; these windowless shells need none.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() { delete xvfb_; }
  static platform::x11::testing::Xvfb* xvfb_;
};

platform::x11::testing::Xvfb* GtkShellLifeTest::xvfb_ = nullptr;

// Every second shell runs its loop (a SIGTERM before it ends it with 0);
// the others go before their loop ever turns, with work, an exit and a
// SIGTERM still queued. Once a shell has gone, nothing it queued runs,
// and what it queued is freed.
TEST_F(GtkShellLifeTest, ShellsStartedAndEndedInALoopLeaveNothingBehind) {
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    auto ran = std::make_shared<int>(0);
    std::weak_ptr<int> queued = ran;
    {
      GtkShell shell({.assets = no_assets, .icon_pngs = {}});
      std::thread([&shell, ran] {
        EXPECT_TRUE(shell.post([ran] { ++*ran; }));
        shell.exit(3);
      }).join();
      ran.reset();
      ASSERT_EQ(::raise(SIGTERM), 0);
      if (round % 2 == 0) {
        EXPECT_EQ(shell.run(), 3);  // the exit queued first wins
        EXPECT_FALSE(shell.post([] { ADD_FAILURE() << "work after the loop ended ran"; }));
      }
    }
    drain_default_context();
    EXPECT_TRUE(queued.expired()) << "queued work outlived its shell";
  }
}

TEST_F(GtkShellLifeTest, RuntimeWorkWaitsForTheLoopWithoutHoldingAThread) {
  GtkShell shell({.assets = no_assets, .icon_pngs = {}});
  boost::asio::io_context io;  // one thread: the runtime's work runs there
  auto guard = boost::asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  std::atomic<int> answers{0};
  std::atomic<bool> other_ran{false};
  std::optional<bool> first;
  std::optional<bool> after_end;
  std::thread::id ran_on;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Awaitable<void> {
        first = co_await shell::on_loop_async(
            shell, [&ran_on] { ran_on = std::this_thread::get_id(); }, base::system_clock(), std::chrono::seconds(30));
        ++answers;
      },
      boost::asio::detached);
  // While the loop hasn't turned, the runtime's one thread still takes work.
  boost::asio::post(io, [&other_ran] { other_ran = true; });
  for (int i = 0; i < 500 && !other_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(other_ran) << "the runtime's thread waited for the window loop";
  EXPECT_EQ(answers, 0);
  for (int i = 0; i < 3000 && answers == 0; ++i) {
    drain_default_context();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(answers, 1);
  EXPECT_EQ(first, true);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  shell.exit(0);
  ASSERT_EQ(shell.run(), 0);
  boost::asio::co_spawn(
      io,
      [&]() -> base::Awaitable<void> {
        after_end = co_await shell::on_loop_async(shell, [] {}, base::system_clock(), std::chrono::seconds(30));
        ++answers;
      },
      boost::asio::detached);
  for (int i = 0; i < 500 && answers < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(answers, 2) << "work after the loop ended waited for its bound";
  EXPECT_EQ(after_end, false);
  guard.reset();
  io.stop();
  runtime.join();
}

}  // namespace
}  // namespace quillet::gtk

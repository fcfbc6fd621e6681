/*
 * Runs the real manager loop on a thread of its own against a fake display server, fake input
 * devices and a clock that stands still until a test moves it. Tests state a wish, let drive()
 * step the clock until the outcome shows, then compare the server's recorded calls, its properties
 * and the log. The fakes are shared between threads, so the server's fields are read under its
 * mutex while the manager may be acting, and the input's are atomics.
 */
#include "quillet/app/host/virtual_display/manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "quillet/app/host/virtual_display/testing/fake_device.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::host::virtual_display {
namespace {

using namespace std::chrono_literals;
using proto::PrivacyState;
using testing::FakeDevice;
using testing::FakeServer;

// The local devices as the blocker sees them: a press is reported once.
// Gone with the server: waits fail and nothing opens.
struct FakeInput {
  // Successful opens only; the opener returns its error before it counts.
  std::atomic<int> opens{0};
  std::atomic<int> grabs{0};
  std::atomic<int> ungrabs{0};
  std::atomic<bool> pressed{false};
  std::atomic<bool> gone{false};
};
// One per successful open; the counts live in the shared FakeInput, so they add up over a blocker
// that is opened again.
class FakeBlock final : public InputBlock {
 public:
  explicit FakeBlock(std::shared_ptr<FakeInput> input) : input_(std::move(input)) {}
  std::vector<Failure> grab() override {
    ++input_->grabs;
    return {};
  }
  base::Result<bool> wait(std::chrono::milliseconds) override {
    // A short real sleep whatever timeout was asked: the caller's loop doesn't spin, and this wait
    // isn't among the sleepers on the manual clock.
    std::this_thread::sleep_for(1ms);
    if (input_->gone) return base::fail("the X server is gone");
    return input_->pressed.exchange(false);
  }
  void ungrab() override { ++input_->ungrabs; }

 private:
  std::shared_ptr<FakeInput> input_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    server_->view.outputs = {{"screen", ViewOutput::Connection::Connected, CrtcMode{1920, 1080, 0, 0, 0}}};
    server_->view.monitors = {ViewMonitor{.name = "screen", .outputs = {0}, .width = 1920, .height = 1080}};
    server_->view.width = 3840;
    server_->view.height = 1080;
    std::filesystem::remove_all(dir_);
  }
  ~ManagerTest() override {
    // A test that joined the thread itself has nothing left to stop. Otherwise shutdown() runs on
    // a second thread, because it waits for the manager while the manager waits on a clock that
    // only this thread moves. Both then sleep on the clock, hence 2.
    if (thread_.joinable()) {
      std::thread stopper([&] { manager_->shutdown(); });
      EXPECT_TRUE(drive([&] { return !manager_->snapshot().running; }, 2));
      stopper.join();
      thread_.join();
    }
    std::filesystem::remove_all(dir_);
  }

  // Moves the clock on in small steps while the threads that use it (the
  // manager, and `sleepers` in all) wait on it, until `done`.
  bool drive(const std::function<bool()>& done, std::size_t sleepers = 1) {
    // Real time, so a manager that hangs fails the test after 20 s instead of blocking it for
    // good.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < limit) {
      if (done()) return true;
      // Time moves only once enough threads wait on the clock; moving it earlier could use up a
      // timeout before its thread began to wait. A 2 s rule takes 20 steps of 100 ms.
      if (clock_.sleepers() >= sleepers) {
        clock_.advance(100ms);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return done();
  }

  PrivacyState state() const { return manager_->privacy().state; }
  // How many log lines contain `text`, not which one.
  std::size_t line(std::string_view text) {
    const auto lines = log_.lines_with(text);
    return lines.size();
  }

  base::testing::LogCapture log_;
  base::ManualClock clock_;
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::shared_ptr<FakeInput> input_ = std::make_shared<FakeInput>();
  std::atomic<int> local_inputs_{0};
  // The fixture's own set in place of the process-wide one, so covers don't leak from one test
  // into the next.
  capture::CoveredDisplays covered_;
  const std::filesystem::path dir_ =
      std::filesystem::path(::testing::TempDir()) / fmt::format("vdd-manager-{}", ::getpid());
  ManagerContext context_{
      .open_device = [this]() -> base::Result<std::unique_ptr<VirtualDisplayDevice>> {
        {
          std::lock_guard lock(server_->mutex);
          if (server_->gone) return base::fail("can't open display :1");
        }
        return std::make_unique<FakeDevice>(server_);
      },
      .open_block = [this]() -> base::Result<std::unique_ptr<InputBlock>> {
        if (input_->gone) return base::fail("can't open display :1");
        ++input_->opens;
        return std::make_unique<FakeBlock>(input_);
      },
      .local_input = [this] { ++local_inputs_; },
      .settings_dir = dir_,
      .covered = &covered_,
  };
  std::thread thread_;
  std::shared_ptr<VirtualDisplayManager> manager_ = std::make_shared<VirtualDisplayManager>(ManagerParts{
      .clock = &clock_,
      .availability = [] { return true; },
      .start_thread = [this](std::shared_ptr<VirtualDisplayManager> m) -> base::Result<void> {
        // The copy of `m` keeps the manager alive for as long as its thread runs; `context_` is
        // used by reference, so the thread has to be joined before the fixture goes.
        thread_ = std::thread([this, m] { run_virtual_display_manager(*m, context_); });
        return {};
      },
  });
};

TEST_F(ManagerTest, PrivacyModeComesAndGoesInOrder) {
  manager_->register_session(1);
  // Waiting for the manager to sleep as well means its first round is over, so the empty call list
  // shows a decision and not a round still to come.
  ASSERT_TRUE(drive([&] { return line("virtual display manager started") == 1 && clock_.sleepers() == 1; }));
  EXPECT_TRUE(server_->calls.empty()) << "a local display shows: nothing to do";

  manager_->set_privacy_mode(1, true);
  ASSERT_TRUE(drive([&] { return state() == PrivacyState::On; }));
  {
    std::lock_guard lock(server_->mutex);
    EXPECT_EQ(server_->calls, (std::vector<std::string>{"define 1920x1080", "cover"}));
    EXPECT_EQ(server_->covered, std::vector<std::string>{"screen"});
    EXPECT_TRUE(server_->properties.contains("_QUILLET_PRIVACY"));
  }
  EXPECT_EQ(covered_.names(), std::set<std::string>{"screen"});
  for (const char* text : {"enabling the virtual display", "privacy mode: only the virtual display stays on the desktop",
                           "blocking the local keyboard and mouse", "privacy mode is on"}) {
    EXPECT_EQ(line(text), 1u) << text;
  }
  EXPECT_TRUE(drive([&] { return input_->grabs >= 1; })) << "the blocker thread grabs as it starts";

  input_->pressed = true;
  ASSERT_TRUE(drive([&] { return local_inputs_ == 1; }));

  // The request's end shows as Off at once; the manager restores the
  // displays and lets the input go on its next rounds.
  manager_->set_privacy_mode(1, false);
  // The state alone would end the wait too early, since it is Off before the manager has acted;
  // the marker and both log lines show that the rounds are through.
  ASSERT_TRUE(drive([&] {
    bool marked = false;
    {
      std::lock_guard lock(server_->mutex);
      marked = server_->properties.contains("_QUILLET_PRIVACY");
    }
    return !marked && state() == PrivacyState::Off && line("restoring the local displays") == 1 &&
           line("the local keyboard and mouse work again") == 1;
  }));
  {
    std::lock_guard lock(server_->mutex);
    // On the way back the virtual display goes before the local ones are uncovered, as the plan
    // picks Disable before Restore.
    EXPECT_EQ(server_->calls, (std::vector<std::string>{"define 1920x1080", "cover", "delete", "uncover"}));
    EXPECT_FALSE(server_->properties.contains("_QUILLET_PRIVACY"));
  }
  EXPECT_TRUE(covered_.names().empty());
  EXPECT_EQ(line("the local keyboard and mouse work again"), 1u);
  EXPECT_GE(input_->ungrabs.load(), 1);
}

// The X server restarts under a host in privacy mode: the new one gets the
// virtual display and the covers, and its devices are grabbed, without a
// new request.
TEST_F(ManagerTest, ARestartedDisplayServerGetsPrivacyModeAgain) {
  manager_->register_session(1);
  manager_->set_privacy_mode(1, true);
  ASSERT_TRUE(drive([&] { return state() == PrivacyState::On; }));

  server_->end();
  input_->gone = true;
  // The manager logs the loss before it forgets the covers, and the blocker
  // on a thread of its own: wait for all three.
  ASSERT_TRUE(drive([&] {
    return line("lost the connection to the display server, opening it again") == 1 &&
           line("can't block the local input: can't open display :1") >= 1 && covered_.names().empty();
  })) << "the covers went with the connection";
  EXPECT_EQ(line("can't block the local input: the X server is gone"), 1u);
  EXPECT_TRUE(manager_->snapshot().running) << "a server out of reach may come back";

  server_->restart();
  input_->gone = false;
  ASSERT_TRUE(drive([&] {
    std::lock_guard lock(server_->mutex);
    // One open at the first start and one after the restart: the failed tries in between don't
    // count.
    return server_->ours && server_->covered == std::vector<std::string>{"screen"} && input_->opens == 2;
  }));
  ASSERT_TRUE(drive([&] { return state() == PrivacyState::On; }));
  EXPECT_EQ(covered_.names(), std::set<std::string>{"screen"});
  {
    std::lock_guard lock(server_->mutex);
    EXPECT_TRUE(server_->properties.contains("_QUILLET_PRIVACY"));
  }
  EXPECT_EQ(line("connected to the display server again"), 1u);
  EXPECT_EQ(line("blocking the local keyboard and mouse"), 2u);
}

TEST_F(ManagerTest, ShutdownDisablesAndRestoresBeforeTheManagerEnds) {
  manager_->register_session(1);
  manager_->set_privacy_mode(1, true);
  ASSERT_TRUE(drive([&] { return state() == PrivacyState::On; }));

  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    manager_->shutdown();
    returned = true;
  });
  EXPECT_TRUE(drive([&] { return returned.load(); }, 2));
  stopper.join();
  // Joined here, so the destructor skips its own shutdown and the server is read with the thread
  // gone.
  thread_.join();
  {
    std::lock_guard lock(server_->mutex);
    EXPECT_EQ(server_->calls, (std::vector<std::string>{"define 1920x1080", "cover", "delete", "uncover"}));
    EXPECT_FALSE(server_->ours);
    EXPECT_TRUE(server_->properties.empty());
  }
  EXPECT_EQ(line("virtual display manager stopped"), 1u);
  EXPECT_FALSE(manager_->snapshot().running);
}

TEST_F(ManagerTest, ARecordLeftByAnEarlierRunIsRestoredAtTheStart) {
  server_->ours = kDefaultMode;
  server_->properties["_QUILLET_PRIVACY"] = PropertyValue{"CARDINAL", 32, {1}};
  FakeDevice device(server_);
  repair_virtual_display(device, dir_, covered_);
  EXPECT_EQ(line("the virtual display was left enabled, disabling it"), 1u);
  EXPECT_EQ(line("the local displays were left off by privacy mode, restoring them"), 1u);
  EXPECT_FALSE(server_->ours);
  EXPECT_TRUE(server_->properties.empty());
  repair_virtual_display(device, dir_, covered_);
  // Both earlier messages contain "left", so a count still at 2 means the second repair logged
  // nothing of the kind.
  EXPECT_EQ(line("left"), 2u) << "nothing more to repair";
}

TEST_F(ManagerTest, ScanFailuresAreToldOnTheFirstAndEveryTenth) {
  server_->fail_look = -1;
  manager_->register_session(1);
  // The second line comes with the tenth failure; the eight in between stay silent.
  ASSERT_TRUE(drive([&] { return line("can't look at the displays") == 2; }));
  EXPECT_EQ(line("can't look at the displays: the virtual display device is gone: the X server is gone"), 2u);
  std::lock_guard lock(server_->mutex);
  server_->fail_look = 0;
}

}  // namespace
}  // namespace quillet::host::virtual_display

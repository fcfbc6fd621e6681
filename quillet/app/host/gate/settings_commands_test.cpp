/*
 * Checks what a change of lock_on_end does to the file, the flag, the status and the log together,
 * with config.toml valid, broken, without a path, deleted, or given up by its store. One test
 * carries the flag on into the ending module, to show that the switch takes effect without a
 * restart. The last runs both branches of renew_pairing_code from the same starting gate.
 */
#include "quillet/app/host/gate/settings_commands.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quillet/app/config/test_support.hpp"
#include "quillet/app/host/ending/ending_module.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::host {
namespace {

namespace fs = std::filesystem;
using config::testing::read_file;
using config::testing::ScratchDir;
using config::testing::write_file;

std::shared_ptr<StatusCell> fresh_status() {
  return std::make_shared<StatusCell>(base::WatchCell<link::host::HostStatus>::create({}).whole());
}

// Switching lock_on_end on, from false, with config.toml in each state.
TEST(SetLockOnEnd, SavedThenSetThenPublishedOrLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<std::optional<fs::path>(const ScratchDir&, config::Store*&)> prepare;
    bool changed;         // the flag and the status
    // Null when there is no file to look at. The case without a path still counts as a change,
    // since its store reports success without writing.
    const char* in_file;  // what config.toml holds after, when it exists
    // Null means that no warning may appear and that one line reports the change instead.
    const char* warning;
  };
  const Case cases[] = {
      {"a valid file", [](const ScratchDir& d, config::Store*&) {
         write_file(d.config(), "a = 1\n");
         return std::optional(d.config());
       },
       true, "lock_on_end = true", nullptr},
      {"the key there already", [](const ScratchDir& d, config::Store*&) {
         // The user's own comment must stay directly above the key: only the value is replaced,
         // and no second comment goes in between.
         write_file(d.config(), "# mine\nlock_on_end = false\n");
         return std::optional(d.config());
       },
       true, "# mine\nlock_on_end = true\n", nullptr},
      {"not valid TOML", [](const ScratchDir& d, config::Store*&) {
         // The doubled equals sign makes the update fail, so neither file nor flag may change and
         // the status shows the flag's false.
         write_file(d.config(), "a = = 1\n");
         return std::optional(d.config());
       },
       false, "a = = 1\n", "isn't valid TOML, leaving it alone"},
      {"no path", [](const ScratchDir&, config::Store*&) { return std::optional<fs::path>(); }, true, nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the line counts below belong to one call. The level is info
    // because the success line is logged there.
    base::testing::LogCapture log{"info"};
    ScratchDir dir;
    config::Store* unused = nullptr;
    config::Store store(c.prepare(dir, unused));
    LockOnEndFlag flag(false);
    auto status = fresh_status();
    set_lock_on_end(store, flag, *status, true);
    EXPECT_EQ(flag.get(), c.changed);
    EXPECT_EQ(status->borrow().lock_on_end, c.changed);
    EXPECT_FALSE(status->borrow().prevent_sleep.has_value());
    if (c.in_file) {
      EXPECT_NE(read_file(dir.config()).find(c.in_file), std::string::npos) << read_file(dir.config());
    }
    const auto warned = log.lines_with("can't change locking the screen when the remote control ends");
    if (c.warning) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned[0].find(c.warning), std::string::npos) << warned[0];
    } else {
      EXPECT_TRUE(warned.empty());
      EXPECT_EQ(log.lines_with("locking the screen when the remote control ends: changed").size(), 1u);
    }
  }
}

TEST(SetLockOnEnd, ASteppedAsideCopyChangesThisRunOnlyAndADeletedFileIsRebuilt) {
  ScratchDir dir;
  config::Store store(dir.config());
  ASSERT_TRUE(store.ensure_file());
  LockOnEndFlag flag(false);
  auto status = fresh_status();

  fs::remove(dir.config());
  set_lock_on_end(store, flag, *status, true);
  EXPECT_TRUE(flag.get());
  EXPECT_NE(read_file(dir.config()).find("lock_on_end = true"), std::string::npos) << "rebuilt with the key";

  const auto before = read_file(dir.config());
  // From here on an update still reports success but writes nothing, which is why the flag changes
  // and the file doesn't.
  store.step_aside();
  set_lock_on_end(store, flag, *status, false);
  EXPECT_FALSE(flag.get());
  EXPECT_EQ(status->borrow().lock_on_end, false);
  EXPECT_EQ(read_file(dir.config()), before) << "untouched";
}

// Switched on while the program runs, the next end of remote control locks.
TEST(SetLockOnEnd, TheNextEndLocksInTheSameRun) {
  struct InlineThreads final : ending::ThreadSpawner {
    base::Result<void> spawn(std::string, std::function<void()> body) override {
      // Runs the work in the calling thread, so the lock count is final when controller_left
      // returns and the test needs no waiting.
      body();
      return {};
    }
  };
  struct CountingLock final : ending::ScreenLock {
    int locks = 0;
    base::Result<void> lock() override {
      ++locks;
      return {};
    }
    bool locked() override { return true; }
  };
  ScratchDir dir;
  config::Store store(dir.config());
  ASSERT_TRUE(store.ensure_file());
  LockOnEndFlag flag(false);
  auto status = fresh_status();
  auto screen = std::make_shared<CountingLock>();
  // The module gets a function that reads the flag when called, not a copy of its value; that lets
  // the later change reach it.
  auto module = ending::EndingModule::create(
      {.threads = std::make_shared<InlineThreads>(), .screen = screen, .lock_on_end = [&flag] { return flag.get(); }});
  module->controller_joined(1);
  module->controller_left(1, true);
  EXPECT_EQ(screen->locks, 0);
  set_lock_on_end(store, flag, *status, true);
  module->controller_joined(2);
  module->controller_left(2, true);
  EXPECT_EQ(screen->locks, 1);
}

TEST(RenewPairingCode, ForgetsThePairedOrDrawsANewCode) {
  // Code, paired controller and lock are all set, so each branch shows what it leaves alone:
  // forgetting keeps the code and the lock, a new code keeps the laptop.
  const link::host::HostGate gate{"123456", {{std::string(64, 'a'), "laptop", 0}}, true};
  for (bool forget : {true, false}) {
    SCOPED_TRACE(forget);
    link::host::PairingStore pairing(gate, [](const link::host::HostGate&) {});
    renew_pairing_code(pairing, forget);
    const auto s = pairing.state();
    EXPECT_EQ(s.paired.empty(), forget);
    EXPECT_EQ(s.code == "123456", forget) << "never both";
    EXPECT_EQ(s.pairing_locked, forget) << "a new code opens pairing again";
  }
}

}  // namespace
}  // namespace quillet::host

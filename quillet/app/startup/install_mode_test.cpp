// The desktop start-up's decisions over fake service and installation
// records: the install mode, what is logged, whether the single-instance
// lock is taken and config.toml ensured, and the status it starts with.
#include <gtest/gtest.h>

#include <fstream>

#include "quillet/app/startup/run.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::startup {
namespace {

namespace fs = std::filesystem;

// A service manager steered by its fields. `fails` breaks open_service alone, and `installed` is
// answered independently of `binary`, so a test has to set both to describe an installed service.
class FakeServices final : public service::ServiceManager {
 public:
  std::optional<fs::path> binary;  // none: not installed
  bool fails = false;
  bool installed = false;

  base::Result<std::optional<service::ServiceHandle>> open_service() override {
    if (fails) return base::fail("access denied");
    if (!binary) return std::nullopt;
    return service::ServiceHandle{"Quillet"};
  }
  // Needs `binary` to be set. That holds for service_runs, which asks only after open_service has
  // returned a handle, and the fake returns one only when there is a binary.
  base::Result<fs::path> query_service_binary(const service::ServiceHandle&) override { return *binary; }
  base::Result<bool> service_is_this_program() override { return false; }
  base::Result<bool> service_is_installed() override { return installed; }
  base::Result<void> stop_service_and_wait(const service::ServiceHandle&) override { return {}; }
  base::Result<void> stop_service(const service::ServiceHandle&) override { return {}; }
  base::Result<void> start_installed_service() override { return {}; }
};

// Serves one record and keeps what start-up does to it: the autostart values in the order they
// were written, and how often the per-user copy stepped aside.
class FakeRecords final : public service::InstallRecords {
 public:
  std::optional<fs::path> record;
  bool fails = false;
  std::vector<bool> run_values;
  int yields = 0;

  base::Result<std::optional<fs::path>> read_user_install_record() override {
    if (fails) return base::fail("bad record");
    return record;
  }
  base::Result<void> set_user_run_value(bool on) override {
    run_values.push_back(on);
    return {};
  }
  void yield_to_all_users_install() override { ++yields; }
};

// Gives each test a folder with two existing files: exe_ plays the running program and other_ a
// different one.
class InstallModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("quillet-install-mode-{}", ::getpid());
    fs::create_directories(dir_);
    exe_ = dir_ / "quillet";
    other_ = dir_ / "other";
    std::ofstream(exe_) << "x";
    std::ofstream(other_) << "y";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, exe_, other_;
};

// Runs prepare_desktop once for each row and checks the outcome, the warning and how often the
// lock, the configuration and its guard were asked for. A row whose outcome holds an int expects
// the start to end with that status; one that holds an InstallMode expects it to go on.
TEST_F(InstallModeTest, EachRecordDecidesTheModeAndWhatStartUpDoes) {
  enum class Service { none, self, other, gone, fails };
  enum class Record { none, self, other, fails };
  struct Case {
    const char* name;
    Service service;
    Record record;
    bool service_installed;
    std::variant<int, InstallMode> outcome;
    std::string_view warning;  // "target: message", empty for none
    bool locks, ensures;
  };
  // The first and last rows are the ones that skip config.toml. In the first, the service runs
  // this file, so the lock is taken and the configuration is left to the service. In the last, the
  // service runs another file while the user's record names this one; as the service is installed,
  // the copy yields and returns 0 before it reaches the lock.
  const Case cases[] = {
      {"service runs this file", Service::self, Record::none, true, InstallMode::AllUsers, "", true, false},
      {"service runs another file", Service::other, Record::none, true, InstallMode::Portable, "", true, true},
      {"service's file is gone", Service::gone, Record::none, false, InstallMode::Portable, "", true, true},
      {"service check fails", Service::fails, Record::none, false, InstallMode::Portable,
       "quillet_lib::winsvc: can't check the Quillet service: access denied", true, true},
      {"record is this file", Service::none, Record::self, false, InstallMode::PerUser, "", true, true},
      {"record is another file", Service::none, Record::other, false, InstallMode::Portable, "", true, true},
      {"record fails", Service::none, Record::fails, false, InstallMode::Portable,
       "quillet_lib::winsvc::user: can't read the per-user installation: bad record", true, true},
      {"per-user copy steps aside", Service::other, Record::self, true, 0, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices services;
    services.installed = c.service_installed;
    services.fails = c.service == Service::fails;
    if (c.service == Service::self) services.binary = exe_;
    if (c.service == Service::other) services.binary = other_;
    // SetUp makes no such file, so the service names a path with nothing behind it.
    if (c.service == Service::gone) services.binary = dir_ / "gone";
    FakeRecords records;
    records.fails = c.record == Record::fails;
    // The same file as exe_, spelled with an extra "." component. The two paths differ when
    // compared part by part, so the row passes only if the comparison looks past the spelling.
    if (c.record == Record::self) records.record = dir_ / "." / "quillet";
    if (c.record == Record::other) records.record = other_;
    int locks = 0, ensures = 0, guards = 0;
    config::Settings settings;
    // A known value, so that the per-user row can check that this very setting was written.
    settings.autostart = false;
    DesktopParts parts{
        .services = &services,
        .records = &records,
        .exe = [&]() -> base::Result<fs::path> { return exe_; },
        .take_lock = [&]() -> base::Result<platform::FileLock> {
          // Counted before the name is built, so the file is lock-1 in each row that gets this
          // far.
          ++locks;
          return platform::try_lock_file(dir_ / fmt::format("lock-{}", locks));
        },
        .ensure_config = [&]() -> base::Result<void> {
          ++ensures;
          return {};
        },
        .guard_config = [&] { ++guards; },
        .settings = &settings,
    };
    base::testing::LogCapture log("debug");
    auto started = prepare_desktop(parts);

    if (const int* status = std::get_if<int>(&c.outcome)) {
      ASSERT_TRUE(std::holds_alternative<int>(started));
      EXPECT_EQ(std::get<int>(started), *status);
      // The copy that steps aside must say so exactly once.
      EXPECT_EQ(records.yields, 1);
    } else {
      ASSERT_TRUE(std::holds_alternative<DesktopStart>(started));
      const DesktopStart& s = std::get<DesktopStart>(started);
      EXPECT_EQ(s.mode, std::get<InstallMode>(c.outcome));
      EXPECT_EQ(s.service_client, s.mode == InstallMode::AllUsers);
      EXPECT_TRUE(s.lock.held());
      // One write for a per-user copy and none for the other modes, whose autostart isn't kept in
      // this user's record.
      EXPECT_EQ(records.run_values, s.mode == InstallMode::PerUser ? std::vector<bool>{false} : std::vector<bool>{});
    }
    EXPECT_EQ(locks, c.locks ? 1 : 0);
    EXPECT_EQ(ensures, c.ensures ? 1 : 0);
    // The guard is started right after the configuration is ensured, so both share one
    // expectation.
    EXPECT_EQ(guards, c.ensures ? 1 : 0);
    const auto warnings = log.lines_with("WARN");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
}

// Covers the two ways to go without the lock: another holder ends the start with 0 and no log
// line, a lock file that can't be opened ends it with 1 and an error. In both, config.toml must
// stay untouched.
TEST_F(InstallModeTest, AnotherInstanceOrAnUnmakeableLockEndsTheStart) {
  FakeServices services;
  FakeRecords records;
  config::Settings settings;
  // Held by the test until it ends. The first round must find the lock in use even though both
  // attempts come from the same process.
  auto held = platform::try_lock_file(dir_ / "instance.lock");
  ASSERT_TRUE(held && held->held());
  int ensures = 0;
  for (const bool unmakeable : {false, true}) {
    DesktopParts parts{
        .services = &services,
        .records = &records,
        .exe = [&]() -> base::Result<fs::path> { return exe_; },
        .take_lock = [&]() -> base::Result<platform::FileLock> {
          // The "missing" folder is never created, so the lock file inside it can't be opened.
          return unmakeable ? platform::try_lock_file(dir_ / "missing" / "instance.lock")
                            : platform::try_lock_file(dir_ / "instance.lock");
        },
        .ensure_config = [&]() -> base::Result<void> {
          ++ensures;
          return {};
        },
        .guard_config = [] {},
        .settings = &settings,
    };
    base::testing::LogCapture log;
    auto started = prepare_desktop(parts);
    ASSERT_TRUE(std::holds_alternative<int>(started));
    EXPECT_EQ(std::get<int>(started), unmakeable ? 1 : 0);
    EXPECT_EQ(log.lines_with("can't take the single-instance lock: can't open").size(), unmakeable ? 1u : 0u);
    if (!unmakeable) {
      EXPECT_TRUE(log.lines_with("").empty());
    }
  }
  EXPECT_EQ(ensures, 0);
}

// Both settings are false on purpose: a per-user copy must show a false autostart, while the other
// modes must show none at all.
TEST(InitialStatusTest, TheUpdateRecordAndAutostartFollowTheMode) {
  config::Settings settings;
  settings.autostart = false;
  settings.check_updates = false;
  for (const InstallMode mode : {InstallMode::Portable, InstallMode::AllUsers, InstallMode::PerUser}) {
    shell::SharedStatus status = initial_status(mode, settings);
    const shell::StatusValue v = status.borrow();
    EXPECT_EQ(v.update.can_install, mode != InstallMode::Portable);
    EXPECT_FALSE(v.update.auto_check);
    EXPECT_EQ(v.autostart, mode == InstallMode::PerUser ? std::optional<bool>(false) : std::nullopt);
    // initial_status calls modify twice in every mode, once for the update record and once for
    // autostart, even when the latter is empty.
    EXPECT_EQ(status.version(), 2u) << "two changes";
  }
}

}  // namespace
}  // namespace quillet::startup

// The installations' records and procedures against a root folder of the
// test's own, systemctl working on it, and a systemd of the test's own that
// runs what was installed there.
#include "quillet/app/service/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "quillet/app/config/store.hpp"
#include "quillet/app/service/autostart_entries.hpp"
#include "quillet/app/service/unit_file.hpp"
#include "quillet/app/service/user_records.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/logind/testing/fake_logind.hpp"
#include "quillet/platform/linux/process/run_program.hpp"
#include "quillet/platform/linux/systemd/testing/fake_systemd.hpp"
#include "quillet/platform/linux/systemd/unit_client.hpp"
#include "quillet/platform/linux/systemd/unit_syntax.hpp"

namespace quillet::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::logind::testing::FakeLogind;
using platform::systemd::testing::FakeSystemd;
using platform::systemd::testing::FakeSystemdOptions;

// A program that starts as a notifying service and waits to be stopped.
constexpr const char* kServiceProgram =
    "#!/usr/bin/python3\n"
    "import os, signal, socket, sys, time\n"
    "signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))\n"
    "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
    "s.sendto(b'READY=1', os.environ['NOTIFY_SOCKET'])\n"
    "time.sleep(60)\n";

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent folders first, so tests can name deep paths under an empty root. The mode is
// set after writing, which makes it exact whatever the umask; the program copies need the execute
// bits to be run.
void write_file(const fs::path& p, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

// Checks the same two places run_systemctl chooses between.
bool has_systemctl() { return ::access("/usr/bin/systemctl", X_OK) == 0 || ::access("/bin/systemctl", X_OK) == 0; }

// The link that systemctl enable makes for a unit wanted by graphical.target. Tests ask is_symlink
// about it, which looks at the link itself and not at whether its target resolves from outside the
// root.
fs::path enablement_link(const fs::path& root) { return root / "etc/systemd/system/graphical.target.wants/quillet.service"; }

// One machine: its root, a user's config folder, two copies of the program
// (one of them this one, in a folder with a space) and the systemd that
// reads the root.
struct Machine {
  // Everything a test writes lies below this folder, so the destructor can delete it in one go.
  fs::path dir;
  fs::path root, user_config, program, other;
  std::unique_ptr<FakeLogind> bus;
  std::unique_ptr<FakeSystemd> systemd;
  std::unique_ptr<platform::systemd::UnitClient> unit;
  // The autostart part reads this through the Machine at each call, so a test can flip it between
  // two installs.
  bool autostart = true;
  std::vector<std::string> quit;  // what the procedures asked beyond files
  // Set at the constructor's very end. An ASSERT can't be used in a constructor, so a fake that
  // fails to start leaves this false and the test asserts it before going on.
  bool ready = false;

  explicit Machine(bool with_systemd = true) {
    // mkdtemp replaces the X's in place, so the name must be a writable array and not a pointer to
    // a literal.
    char name[] = "/tmp/quillet-install-XXXXXX";
    dir = ::mkdtemp(name);
    root = dir / "root";
    user_config = dir / "home/.config";
    program = dir / "opt/quil let/quillet";
    other = dir / "elsewhere/quillet";
    const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    write_file(program, kServiceProgram, exec);
    write_file(other, kServiceProgram, exec);
    fs::create_directories(root);
    // No bus listens at this path, so a client given it behaves as on a machine where systemd
    // isn't running.
    std::string address = "unix:path=/nonexistent/bus";
    if (with_systemd) {
      auto b = FakeLogind::start();
      if (!b) {
        ADD_FAILURE() << b.error().chain_text();
        return;
      }
      bus = std::move(*b);
      // The fake systemd joins the fake logind's bus, so the bus has to be started first and one
      // address serves both.
      auto s = FakeSystemd::start(bus->address(), FakeSystemdOptions{.root = root});
      if (!s) {
        ADD_FAILURE() << s.error().chain_text();
        return;
      }
      systemd = std::move(*s);
      address = bus->address();
    }
    unit = std::make_unique<platform::systemd::UnitClient>(address);
    ready = true;
  }
  ~Machine() {
    // The fake systemd goes while the root it reads still exists. The error_code form of
    // remove_all then reports a failed cleanup without throwing out of the destructor.
    systemd.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The parts of the copy at `self`.
  InstallParts parts(fs::path self) {
    // The functions keep a pointer to this Machine, so the parts must not outlive it. Files and
    // systemctl are the real thing on the test's root; the display repair and the quit request are
    // only noted down in quit.
    return {
        .root = root,
        .user_config = user_config,
        .program = [self]() -> base::Result<fs::path> { return self; },
        .ensure_config = [] { return base::Result<void>(); },
        .autostart = [this] { return autostart; },
        .systemctl = [this](const std::vector<std::string>& args) { return run_systemctl(root, args); },
        .reload = [this] { return unit->reload(); },
        .start_unit = [this] { return unit->start_unit(); },
        .stop_unit_and_wait =
            [this]() -> base::Result<void> {
              QUILLET_TRY(unit->stop_unit());
              // Polls for up to 200 × 50 ms, about 10 s. "failed" ends the wait as well, since a
              // failed unit no longer runs, and a state that can't be read counts as inactive.
              for (int i = 0; i < 200; ++i) {
                const std::string s = unit->active_state().value_or("inactive");
                if (s == "inactive" || s == "failed") return {};
                std::this_thread::sleep_for(50ms);
              }
              return base::fail("the service didn't stop in time");
            },
        .repair_display = [this] { quit.push_back("repair"); },
        .quit_others = [this](bool ours) { quit.push_back(ours ? "quit ours" : "quit"); },
    };
  }

  // The state follows its record on the fake's thread.
  bool active() const {
    // Waits up to 10 s as well, then reads the state once more, so a service that never starts
    // gives false and no endless wait.
    for (int i = 0; i < 200 && systemd->active_state() != "active"; ++i) std::this_thread::sleep_for(50ms);
    return systemd->active_state() == "active";
  }
  // Counts records equal to the whole line, not those that merely contain it.
  int count(const std::string& line) const {
    const auto r = systemd->records();
    return static_cast<int>(std::count(r.begin(), r.end(), line));
  }
  // Gives an empty string both when there is no unit and when it can't be read; either way a
  // comparison with a real path fails.
  std::string unit_program() const {
    auto p = installed_unit_program(root);
    return p && *p ? (*p)->string() : std::string();
  }
  // The entry must run the program with no arguments at all; an extra one gives an empty string
  // and fails the comparison.
  std::string entry_program(const fs::path& entry) const {
    auto args = entry_command(read_file(entry));
    return args && args->size() == 1 ? args->front() : std::string();
  }
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself.
#define REQUIRE_SYSTEMCTL() \
  if (!has_systemctl()) GTEST_SKIP() << "no systemctl here"

TEST(InstallTest, InstallWritesEnablesAndStartsTheUnitAndASecondOneReconfiguresIt) {
  REQUIRE_SYSTEMCTL();
  Machine m;
  ASSERT_TRUE(m.ready);
  base::testing::LogCapture log;
  ASSERT_TRUE(install_for_all_users(m.parts(m.program))) << "first";
  // The program sends READY=1 only once it runs, so this proves that the written unit was really
  // started.
  ASSERT_TRUE(m.systemd->wait_for("notify READY=1"));
  EXPECT_TRUE(m.active());
  // What systemd runs is what was written, the space in its path kept.
  EXPECT_EQ(m.unit_program(), m.program.string());
  EXPECT_TRUE(fs::is_symlink(enablement_link(m.root)));
  EXPECT_EQ(m.entry_program(machine_autostart_path(m.root)), m.program.string());
  EXPECT_EQ(read_file(polkit_rule_path(m.root)), polkit_rule_text());
  EXPECT_EQ(log.lines_with("the Quillet service is installed and running (" + m.program.string() + ", autostart on)").size(), 1u);

  // Again with autostart off: the same process runs on, no longer enabled,
  // and every user's entry is gone.
  m.autostart = false;
  ASSERT_TRUE(install_for_all_users(m.parts(m.program))) << "second";
  // One reload for each install: systemd is told of the rewritten unit both times.
  EXPECT_EQ(m.count("Reload"), 2);
  // Starting a unit that is already active changes nothing, so the single notification of the
  // first install is still the only one.
  EXPECT_EQ(m.count("notify READY=1"), 1) << "reinstalling restarted the service";
  EXPECT_EQ(m.systemd->active_state(), "active");
  EXPECT_FALSE(fs::is_symlink(enablement_link(m.root)));
  EXPECT_FALSE(fs::exists(machine_autostart_path(m.root)));
  EXPECT_EQ(log.lines_with("autostart off)").size(), 1u);
}

TEST(InstallTest, WithoutSystemdTheUnitIsWrittenAndEnabledButNotStarted) {
  REQUIRE_SYSTEMCTL();
  Machine m(false);
  ASSERT_TRUE(m.ready);
  base::testing::LogCapture log;
  // Still a success: enabling only edits links under the root and needs no running systemd.
  ASSERT_TRUE(install_for_all_users(m.parts(m.program)));
  EXPECT_TRUE(fs::is_symlink(enablement_link(m.root)));
  EXPECT_EQ(log.lines_with("the Quillet service is installed (" + m.program.string() +
                           ", autostart on); systemd isn't running, so it isn't started")
                .size(),
            1u);
}

TEST(InstallTest, AFailedWriteEndsTheInstallWithItsPath) {
  // The install ends at its first write, before systemctl would be called, so this test runs on
  // machines without it.
  Machine m(false);
  // A file where the unit's folder should be.
  write_file(m.root / "etc/systemd/system", "");
  auto installed = install_for_all_users(m.parts(m.program));
  ASSERT_FALSE(installed);
  // The unit's path goes through a regular file, which gives ENOTDIR, 20. The path in front comes
  // from write_file's context.
  EXPECT_EQ(fmt::format("{:#}", installed.error()),
            fmt::format("can't write {}: Not a directory (os error 20)", unit_file_path(m.root).string()));
  // The rule is written after the unit, so a failed unit leaves no rule behind.
  EXPECT_FALSE(fs::exists(polkit_rule_path(m.root)));
}

TEST(InstallTest, UninstallRemovesWhatIsThisCopysAndLeavesTheRest) {
  REQUIRE_SYSTEMCTL();
  // In the first case the unit names the running copy. In the second it names another file that
  // exists, so the service stays. In the third that file is gone, so even the other copy may clean
  // the unit up.
  const struct {
    const char* name;
    bool by_installed_copy;
    bool program_deleted;
    bool service_removed;
  } cases[] = {
      {"by the installed copy", true, false, true},
      {"by another copy", false, false, false},
      {"after the installed program was deleted", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Machine for each case, since uninstalling changes the root, the fake systemd's records
    // and the quit list.
    Machine m;
    ASSERT_TRUE(m.ready);
    ASSERT_TRUE(install_for_all_users(m.parts(m.program)));
    ASSERT_TRUE(m.systemd->wait_for("notify READY=1"));
    ASSERT_TRUE(m.active());
    // The user also has a copy of their own (the other), and their config
    // folder holds more than its record.
    ASSERT_TRUE(install_for_this_user(m.parts(m.other)));
    ASSERT_TRUE(fs::is_symlink(enablement_link(m.root)));
    write_file(m.user_config / "quillet/notes.txt", "mine");
    // Deleted only now, because the service had to be started from this file first.
    if (c.program_deleted) fs::remove(m.program);

    ASSERT_TRUE(uninstall(m.parts(c.by_installed_copy ? m.program : m.other)));
    EXPECT_EQ(fs::exists(unit_file_path(m.root)), !c.service_removed);
    EXPECT_EQ(fs::exists(polkit_rule_path(m.root)), !c.service_removed);
    EXPECT_EQ(fs::exists(machine_autostart_path(m.root)), !c.service_removed);
    EXPECT_EQ(fs::is_symlink(enablement_link(m.root)), !c.service_removed);
    // When the unit isn't this copy's, the service must not even be asked to stop.
    EXPECT_EQ(m.count("StopUnit quillet.service"), c.service_removed ? 1 : 0);
    EXPECT_EQ(m.systemd->active_state(), c.service_removed ? "inactive" : "active");
    // The per-user copy is the other's: removed only by the other.
    const bool user_removed = !c.by_installed_copy;
    EXPECT_EQ(fs::exists(user_install_record_path(m.user_config)), !user_removed);
    EXPECT_EQ(fs::exists(user_autostart_path(m.user_config)), !user_removed);
    // Removing the record must not take a folder that holds the user's own files.
    EXPECT_TRUE(fs::exists(m.user_config / "quillet/notes.txt"));
    const std::vector<std::string> asked =
        c.service_removed ? std::vector<std::string>{"repair", "quit ours"} : std::vector<std::string>{"quit"};
    // Compares the order too: the display is repaired before the other processes are asked to
    // quit, and without the service there is no repair.
    EXPECT_EQ(m.quit, asked);
  }
}

TEST(InstallTest, InstallForThisUserRecordsTheProgramAndItsAutostart) {
  // The record is written with autostart on or off; only the login entry depends on the setting.
  for (const bool autostart : {true, false}) {
    SCOPED_TRACE(autostart);
    Machine m(false);
    m.autostart = autostart;
    ASSERT_TRUE(install_for_this_user(m.parts(m.program)));
    auto recorded = read_user_install_record(m.user_config);
    // Two checks in one: reading worked, and there is a record. An absent record is a success
    // holding no value.
    ASSERT_TRUE(recorded && *recorded);
    EXPECT_EQ(**recorded, m.program);
    EXPECT_EQ(fs::exists(user_autostart_path(m.user_config)), autostart);
    if (autostart) {
      EXPECT_EQ(m.entry_program(user_autostart_path(m.user_config)), m.program.string());
    }

    // Its own --uninstall takes both, and the folder it made.
    ASSERT_TRUE(uninstall(m.parts(m.program)));
    EXPECT_FALSE(fs::exists(user_autostart_path(m.user_config)));
    // Here the record was all the folder held, so the folder goes with it.
    EXPECT_FALSE(fs::exists(m.user_config / "quillet"));
  }
}

TEST(InstallTest, ServiceAutostartFollowsTheSwitch) {
  REQUIRE_SYSTEMCTL();
  Machine m(false);
  // The missing unit file is noticed before systemctl is called, so nothing is enabled for a
  // service that isn't there.
  auto missing = set_service_autostart(m.parts(m.program), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt::format("{:#}", missing.error()), "the Quillet service isn't installed");

  ASSERT_TRUE(install_for_all_users(m.parts(m.program)));
  // Both halves have to move together: the unit's link for the boot and the entry for each user's
  // login.
  ASSERT_TRUE(set_service_autostart(m.parts(m.program), false));
  EXPECT_FALSE(fs::is_symlink(enablement_link(m.root)));
  EXPECT_FALSE(fs::exists(machine_autostart_path(m.root)));
  ASSERT_TRUE(set_service_autostart(m.parts(m.program), true));
  EXPECT_TRUE(fs::is_symlink(enablement_link(m.root)));
  EXPECT_EQ(m.entry_program(machine_autostart_path(m.root)), m.program.string());
}

TEST(InstallTest, PathsAreQuotedSoTheyReadBackUnchanged) {
  // Each path holds a character with a meaning of its own in a unit's ExecStart or a desktop
  // entry's Exec: a space, a percent sign, a backslash, quotes, a dollar sign and backticks.
  const char* paths[] = {"/opt/quil let/quillet", "/opt/100%/quillet", "/opt/back\\slash/quillet",
                         "/opt/say \"hi\"/quillet", "/opt/$HOME/quillet", "/opt/`x`/quillet"};
  for (const std::string path : paths) {
    SCOPED_TRACE(path);
    auto unit = unit_file_text(path);
    ASSERT_TRUE(unit);
    auto exec = platform::systemd::unit_value(*unit, "Service", "ExecStart");
    ASSERT_TRUE(exec);
    // Splitting must give exactly two arguments. "/opt/quil let/quillet" without quotes would come
    // apart at its space and give three.
    EXPECT_EQ(platform::systemd::split_exec_line(*exec).value(), (std::vector<std::string>{path, "--service"}));
    auto entry = autostart_entry_text(path);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry_command(*entry).value(), std::vector<std::string>{path});
  }
  // Both formats are read line by line, so a path with a line feed is refused rather than written.
  EXPECT_FALSE(unit_file_text("/opt/new\nline/quillet"));
  EXPECT_FALSE(autostart_entry_text("/opt/new\nline/quillet"));
}

TEST(InstallTest, TheUnitPassesSystemdsOwnCheck) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze here";
  Machine m(false);
  // systemd-analyze tells the unit's type from the file name's ending, so the file needs the
  // .service name.
  const fs::path unit = m.dir / "quillet.service";
  // The unit names m.program because the check also looks for the ExecStart file and whether it
  // can be executed.
  write_file(unit, unit_file_text(m.program).value(), fs::perms::owner_read | fs::perms::owner_write);
  auto ran = platform::run_program({"/usr/bin/systemd-analyze", "verify", unit.string()}, 60s);
  ASSERT_TRUE(ran) << ran.error().chain_text();
  EXPECT_EQ(ran->status, 0) << ran->output;
}

TEST(InstallTest, AnEntryTheUserSwitchedOffStaysOffUntilAutostartIsTurnedOn) {
  Machine m(false);
  const fs::path entry = user_autostart_path(m.user_config);
  // Starts from an entry for the other copy, so the rewrite has to change the program and still
  // keep the Hidden line.
  write_file(entry, autostart_entry_text(m.other).value() + "Hidden=true\n");
  // Rewritten at a start: the switch-off stays.
  ASSERT_TRUE(write_autostart_entry(entry, m.program));
  EXPECT_TRUE(entry_switched_off(read_file(entry)));
  EXPECT_EQ(m.entry_program(entry), m.program.string());
  // Switching on clears the mark alone; the program named in the entry stays as rewritten.
  ASSERT_TRUE(switch_entry_on(entry));
  EXPECT_FALSE(entry_switched_off(read_file(entry)));
  EXPECT_EQ(m.entry_program(entry), m.program.string());
}

TEST(InstallTest, ACopyStepsAsideAndOffersToUninstallItself) {
  // Two languages by two answers, four runs in all, each with a per-user installation of its own.
  for (const auto language : {config::UiLanguage::En, config::UiLanguage::Zh}) {
    for (const bool yes : {true, false}) {
      SCOPED_TRACE(fmt::format("{} {}", language == config::UiLanguage::Zh ? "zh" : "en", yes));
      Machine m(false);
      ASSERT_TRUE(install_for_this_user(m.parts(m.program)));
      std::vector<std::string> asked, started;
      YieldParts parts{
          .ask = [&](const std::string& text) {
            asked.push_back(text);
            return yes;
          },
          .program = [&]() -> base::Result<fs::path> { return m.program; },
          .start = [&](const fs::path& p, const std::vector<std::string>& args) -> base::Result<void> {
            // Notes the program and its first argument and starts nothing. A call without
            // arguments would throw from at(0) and fail the test.
            started.push_back(p.string() + " " + args.at(0));
            return {};
          },
          .language = [language] { return language; },
          .user_config = m.user_config,
      };
      yield_to_all_users_install(parts);
      // Checked for both answers: the login entry is gone even when the user says no to
      // uninstalling.
      EXPECT_FALSE(fs::exists(user_autostart_path(m.user_config)));
      ASSERT_EQ(asked.size(), 1u);
      // Only the question's beginning and end are compared, enough to tell the language and leave
      // the text between them free.
      EXPECT_TRUE(asked[0].starts_with(language == config::UiLanguage::Zh ? "这台电脑已经为所有用户安装了 Quillet"
                                                                           : "Quillet is also installed for all users"));
      EXPECT_TRUE(asked[0].ends_with(language == config::UiLanguage::Zh ? "要现在卸载仅为你安装的这一份吗？"
                                                                        : "Uninstall the copy installed just for you now?"));
      // On yes the program is started once with --uninstall, leaving the removal to that process;
      // on no nothing is started.
      const std::vector<std::string> expected =
          yes ? std::vector<std::string>{m.program.string() + " --uninstall"} : std::vector<std::string>{};
      EXPECT_EQ(started, expected);
    }
  }
}

TEST(InstallTest, AnUninstallerThatCantBeFoundOrStartedIsLogged) {
  Machine m(false);
  base::testing::LogCapture log;
  YieldParts parts{
      .ask = [](const std::string&) { return true; },
      .program = []() -> base::Result<fs::path> { return base::fail("deleted"); },
      .start = platform::start_detached,
      .language = [] { return config::UiLanguage::En; },
      .user_config = m.user_config,
  };
  // The answer is yes, but the program's path can't be found, so it ends with a log line before
  // any start.
  yield_to_all_users_install(parts);
  EXPECT_EQ(log.lines_with("the uninstaller is missing").size(), 1u);
  // Now the path is found but no file is there, so the real start_detached is reached and its
  // execve error must come back to the log.
  parts.program = [&]() -> base::Result<fs::path> { return m.dir / "not-there"; };
  yield_to_all_users_install(parts);
  EXPECT_EQ(log.lines_with("can't start the uninstaller: execve: No such file or directory").size(), 1u);
}

}  // namespace
}  // namespace quillet::service

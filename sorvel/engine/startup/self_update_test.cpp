#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sorvel/base/md5.hpp"
#include "sorvel/engine/startup/startup.hpp"
#include "sorvel/engine/startup/refused_build.hpp"
#include "sorvel/engine/testing/game_task_harness.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/testing/content_server.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::testing::read_text;

// A build of `size` bytes that starts as a Linux program does.
std::string LauncherBytes(std::size_t size, char fill) {
  std::string bytes = "\x7f" "ELF";
  bytes.resize(size, fill);
  return bytes;
}

std::string QuotedMd5(std::string_view bytes) { return "\"" + base::Md5Hex(base::Md5Digest(bytes)) + "\""; }

// Takes from the calling thread, for good, the power to write where a
// folder's mode forbids it: run as root, the thread then meets a read-only
// folder as any user does. Other threads keep theirs.
void WithoutOverridingModes() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0) << errno;
  auto& held = caps[CAP_TO_INDEX(CAP_DAC_OVERRIDE)];
  for (auto* set : {&held.effective, &held.permitted, &held.inheritable}) *set &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
  ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0) << errno;
}

struct Started {
  std::vector<std::string> argv;
  std::string folder;
};

// Stand-ins for the new build: shell scripts started in its place with its
// arguments ($1 "--self-update-started=<marker>"), as real processes. None
// carries any of the launcher's own start-up code.
constexpr std::string_view kSaysItStarted = R"(echo $$ > "${1#--self-update-started=}"; exec sleep 600)";
constexpr std::string_view kCrashesAfterTheMarker = R"(echo $$ > "${1#--self-update-started=}"; kill -ABRT $$)";
constexpr std::string_view kCrashes3sAfterTheMarker =
    R"(echo $$ > "${1#--self-update-started=}"; sleep 3; kill -ABRT $$)";
constexpr std::string_view kFails3sAfterTheMarker = R"(echo $$ > "${1#--self-update-started=}"; sleep 3; exit 1)";
constexpr std::string_view kEnds3sAfterTheMarker = R"(echo $$ > "${1#--self-update-started=}"; sleep 3; exit 0)";
constexpr std::string_view kDiesBeforeTheMarker = "exit 3";
constexpr std::string_view kNeverStarts = "exec sleep 60";
// Says it started only when told to end: after the old build gave up on it.
constexpr std::string_view kStartsLate =
    R"(trap 'echo late > "${1#--self-update-started=}"; exit 0' TERM; while :; do sleep 0.02; done)";

// The running launcher in a folder of its own, its server build at
// /launcher/sorvel; the new build's start runs a stand-in, the restart
// script's is recorded instead of made.
struct SelfUpdateTest : ::testing::Test, engine::testing::GameTaskHarness {
  std::unique_ptr<sorvel::testing::ContentServer> server = sorvel::testing::ContentServer::start().value();
  base::testing::TempDir runtime;
  std::string exePath = exe / "sorvel";
  std::string running = LauncherBytes(70000, 'o');
  std::string fresh = LauncherBytes(70000, 'n');
  std::vector<Started> starts;
  bool startWorks = true;
  std::string_view standIn = kSaysItStarted;
  // Waits for the stand-in to end before the old build looks at it.
  bool waitForStandIn = false;
  std::vector<pid_t> standIns;
  std::function<bool(const std::string&, const std::string&)> rename;
  // On the manual clock, which the task moves on whenever it waits: a
  // stand-in that keeps running proves itself in a moment; tests of builds
  // that end take a day, which outlasts their life whatever the load.
  quillet::base::Duration provingPeriod = 1s;
  std::vector<bool> madeWay;  // what the window was asked to do, in order
  bool scriptStarts = true;   // whether the restart script can be started
  // Set: the launcher closes as the new build has been started.
  std::optional<std::stop_source> closing;
  bool modesBind = false;  // the update's thread can't write past a mode

  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    exe.write("sorvel", running);
    fs::permissions(exePath, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  void TearDown() override {
    for (pid_t pid : standIns) (void)platform::kill_now(pid);
  }
  [[nodiscard]] bool Running(pid_t pid) const { return ::kill(pid, 0) == 0; }
  void Serve(std::string_view bytes, const nlohmann::json& rule = nlohmann::json::object()) {
    server->write("/launcher/sorvel", bytes);
    if (!rule.empty()) {
      ASSERT_TRUE(server->set_rule("/launcher/sorvel", rule));
    }
  }
  bool Update(std::string url = {}) {
    if (url.empty()) url = server->url("/launcher/sorvel");
    bool result = false;
    RunTask([&](GameTaskContext& task) {
      if (modesBind) WithoutOverridingModes();
      StartupContext ctx{.state = state,
                         .port = port,
                         .log = log,
                         .clock = clock,
                         .exePath = exePath,
                         .spawn = [this](const std::vector<std::string>& argv, const std::string& folder) {
                           starts.push_back({argv, folder});
                           return scriptStarts;
                         },
                         .startBuild = [this](const std::vector<std::string>& argv, const std::string& folder)
                             -> quillet::base::Result<platform::WatchedProcess> {
                           starts.push_back({argv, folder});
                           if (!startWorks) return quillet::base::fail(quillet::base::Error::os(ENOEXEC, "exec"));
                           std::vector<std::string> shell{"/bin/sh", "-c", std::string(standIn), "stand-in"};
                           shell.insert(shell.end(), argv.begin() + 1, argv.end());
                           auto started = platform::spawn_watched(shell, folder);
                           if (!started) return started;
                           standIns.push_back(started->pid);
                           while (waitForStandIn && !platform::has_ended(*started)) {
                             std::this_thread::sleep_for(5ms);
                           }
                           if (closing) closing->request_stop();
                           return started;
                         },
                         .exitProcess = {},
                         .useEmbeddedConfig = {},
                         .rename = rename,
                         .makeWay = [this](bool away) { madeWay.push_back(away); },
                         .provingPeriod = provingPeriod,
                         .stop = closing ? closing->get_token() : task.stop};
      result = SelfUpdate(ctx, url);
    });
    return result;
  }
  // The server reset, serving the new build, and no build refused yet.
  void ServeAfresh() {
    ASSERT_TRUE(server->reset());
    Serve(fresh);
    fs::remove(exe / "_self_update_refused");
  }
  [[nodiscard]] std::size_t Heads() {
    std::size_t n = 0;
    const auto all = server->requests().value();
    for (const auto& r : all) n += r.method == "HEAD" ? 1 : 0;
    return n;
  }
};

TEST_F(SelfUpdateTest, KeepsTheRunningLauncherUnlessAGoodBuildArrives) {
  struct Case {
    std::string_view name;
    std::string served;
    nlohmann::json rule;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no ETag", fresh, {{"etag", "absent"}}, "[INFO] [SelfUpdate] no ETag/MD5 from CDN bucket, skip url="},
      {"multipart ETag", fresh, {{"etag", "multipart"}}, "no ETag/MD5 from CDN bucket, skip url="},
      {"the same build", running, {{"etag", "upper"}}, "local up-to-date (md5) " + QuotedMd5(running).substr(1, 32)},
      {"one byte short", LauncherBytes(65535, 'n'), {}, "[ERROR] [SelfUpdate] downloaded file is not a valid ELF"},
      {"not a Linux program", "MZ" + fresh.substr(2), {}, "downloaded file is not a valid ELF"},
      {"a wrong MD5", fresh, {{"etag", QuotedMd5("other")}}, "downloaded md5 mismatch expect="},
      {"a failed download", fresh, {{"drop_after", 1000}}, "[ERROR] [SelfUpdate] download failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server->reset());
    Serve(c.served, c.rule);
    const std::size_t mark = Log().size();
    EXPECT_FALSE(Update());
    EXPECT_NE(Log().find(c.line, mark), std::string::npos) << Log().substr(mark);
    EXPECT_EQ(read_text(exePath), running);
    EXPECT_FALSE(fs::exists(exe / "_self_update_new"));
    EXPECT_FALSE(fs::exists(exePath + ".old"));
    EXPECT_TRUE(starts.empty());
  }
}

TEST_F(SelfUpdateTest, AnHttpsLinkThatFailsIsNeverFetchedOverPlainHttp) {
  Serve(fresh);  // over plain http only
  EXPECT_FALSE(Update("https://127.0.0.1:" + std::to_string(server->port()) + "/launcher/sorvel"));
  EXPECT_TRUE(Logged("[ERROR] [SelfUpdate] download failed")) << Log();
  EXPECT_EQ(read_text(exePath), running);
  EXPECT_TRUE(starts.empty());
  const auto requests = server->requests().value();
  for (const auto& r : requests) EXPECT_NE(r.method, "GET") << r.path;
}

// A build that runs its proving period, or ends normally within it, takes
// the program's place; the old build made way for it meanwhile.
TEST_F(SelfUpdateTest, ABuildThatProvesItselfTakesTheProgramsPlace) {
  const struct {
    std::string_view name;
    std::string_view standIn;
    quillet::base::Duration period;
    const char* line;
  } cases[] = {
      {"runs its proving period", kSaysItStarted, 5s, "[INFO] [SelfUpdate] new build ran for 5 s, it takes this one's place"},
      {"ends normally within it", kEnds3sAfterTheMarker, std::chrono::hours(24),
       "[INFO] [SelfUpdate] new build ended normally, it takes this one's place"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exe.write("sorvel", running);
    fs::remove(exePath + ".old");
    ASSERT_TRUE(server->reset());
    Serve(fresh, {{"last_modified", 1700000000}});
    standIn = c.standIn;
    provingPeriod = c.period;
    starts.clear();
    standIns.clear();
    madeWay.clear();
    const std::size_t mark = Log().size();
    EXPECT_TRUE(Update());
    const std::string log = Log().substr(mark);
    EXPECT_EQ(read_text(exePath), fresh);
    EXPECT_EQ(read_text(exePath + ".old"), running);
    EXPECT_EQ(fs::status(exePath).permissions(), fs::status(exePath + ".old").permissions());
    // Started from where it was downloaded; it said its window was up, and
    // this build made way while it proved itself.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].argv, (std::vector<std::string>{exe / "_self_update_new",
                                                        "--self-update-started=" + exe / "_self_update_started",
                                                        "--self-update-program=" + exePath}));
    EXPECT_EQ(starts[0].folder, exe.folder());
    EXPECT_FALSE(fs::exists(exe / "_self_update_started"));
    EXPECT_FALSE(fs::exists(exe / "_self_update_new"));
    EXPECT_EQ(madeWay, std::vector<bool>{true});
    // One that runs on is the user's launcher now.
    if (c.standIn == kSaysItStarted) {
      EXPECT_TRUE(Running(standIns.at(0)));
    }
    const auto in_order = [&log](std::initializer_list<std::string_view> lines) {
      std::size_t at = 0;
      for (const auto line : lines) {
        at = log.find(line, at);
        if (at == std::string::npos) return false;
      }
      return true;
    };
    EXPECT_TRUE(in_order({"download md5 ok", "new build launched, waiting for it to start",
                          fmt::format("new build's window is up, making way while it proves itself for {} s",
                                      std::chrono::duration_cast<std::chrono::seconds>(c.period).count()),
                          c.line, "[INFO] [SelfUpdate] new build in place, exiting for replace"}))
        << log;
    // The server's time on the file and in the marker, as 100 ns steps since 1601.
    const auto time = platform::mtime(exePath);
    ASSERT_TRUE(time);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count(), 1700000000);
    EXPECT_EQ(read_text(UpdverMarkerPath(exePath)), "133444736000000000");
  }
}

// A new build that can't be started, ends or hangs before its window is
// up, or ends by a signal or with an error within its proving period,
// never takes the program's place: this launcher stays running and in
// place (back on the screen when it had made way), the new build is ended
// when still running, and it is not fetched again for a day.
TEST_F(SelfUpdateTest, ANewBuildThatFailsHereIsRefusedForADay) {
  const struct {
    std::string_view name;
    bool starts;
    std::string_view standIn;
    bool wait;
    std::vector<bool> madeWay;
    const char* line;
  } cases[] = {
      {"can't be started", false, kNeverStarts, false, {},
       "[ERROR] [SelfUpdate] launch of the new build failed err=8, keeping this one"},
      {"dies before the marker", true, kDiesBeforeTheMarker, true, {true, false},
       "[ERROR] [SelfUpdate] new build ended before its window was up, keeping this one"},
      {"never starts", true, kNeverStarts, false, {true, false},
       "[ERROR] [SelfUpdate] new build did not start within 20 s, ended it, keeping this one"},
      {"starts late", true, kStartsLate, false, {true, false},
       "[ERROR] [SelfUpdate] new build did not start within 20 s, ended it, keeping this one"},
      {"crashes right after the marker", true, kCrashesAfterTheMarker, true, {true, false},
       "[ERROR] [SelfUpdate] new build ended within 86400 s of its window (exit 134), keeping this one"},
      {"crashes 3 s after the marker", true, kCrashes3sAfterTheMarker, false, {true, false},
       "[ERROR] [SelfUpdate] new build ended within 86400 s of its window (exit 134), keeping this one"},
      {"fails 3 s after the marker", true, kFails3sAfterTheMarker, false, {true, false},
       "[ERROR] [SelfUpdate] new build ended within 86400 s of its window (exit 1), keeping this one"},
  };
  const std::string md5 = QuotedMd5(fresh).substr(1, 32);
  provingPeriod = std::chrono::hours(24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeAfresh();
    startWorks = c.starts;
    standIn = c.standIn;
    waitForStandIn = c.wait;
    starts.clear();
    standIns.clear();
    madeWay.clear();
    EXPECT_FALSE(Update());
    EXPECT_TRUE(Logged(c.line)) << Log();
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(read_text(exePath), running);
    EXPECT_EQ(madeWay, c.madeWay);
    for (const char* gone : {"sorvel.old", "_self_update_new", "_self_update_started"}) {
      EXPECT_FALSE(fs::exists(exe / gone)) << gone;
    }
    for (pid_t pid : standIns) EXPECT_TRUE(platform::wait_exit(pid, 5s).value_or(std::nullopt)) << "still runs";

    // The next start doesn't fetch it again, and says so.
    ASSERT_TRUE(server->reset());
    starts.clear();
    const std::size_t mark = Log().size();
    EXPECT_FALSE(Update());
    EXPECT_NE(Log().find("[INFO] [SelfUpdate] skip build " + md5 + ": it failed here, not fetched again before ", mark),
              std::string::npos)
        << Log().substr(mark);
    EXPECT_TRUE(starts.empty());
    const auto requests = server->requests().value();
    for (const auto& r : requests) EXPECT_EQ(r.method, "HEAD") << r.path;
  }
  // A day later it is tried again.
  clock.advance(std::chrono::hours(24));
  startWorks = true;
  standIn = kSaysItStarted;
  waitForStandIn = false;
  provingPeriod = 1s;
  EXPECT_TRUE(Update());
  EXPECT_EQ(read_text(exePath), fresh);
}

// Only a regular file that the new build wrote, holding its process id,
// says that its window is up: neither a folder left at the name nor a file
// that another process wrote there.
TEST_F(SelfUpdateTest, OnlyTheNewBuildsOwnMarkerSaysItStarted) {
  const struct {
    std::string_view name;
    std::string_view standIn;
  } cases[] = {
      {"a folder left at the marker's name", kNeverStarts},
      {"a marker of another process", R"(echo 1 > "${1#--self-update-started=}"; exec sleep 60)"},
  };
  provingPeriod = std::chrono::hours(24);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeAfresh();
    fs::create_directories(exe / "_self_update_started/kept");
    standIn = c.standIn;
    madeWay.clear();
    EXPECT_FALSE(Update());
    EXPECT_TRUE(Logged("[ERROR] [SelfUpdate] new build did not start within 20 s, ended it, keeping this one"))
        << Log();
    EXPECT_FALSE(Logged("it takes this one's place")) << Log();
    EXPECT_EQ(read_text(exePath), running);
    EXPECT_EQ(madeWay, (std::vector<bool>{true, false}));
    EXPECT_FALSE(fs::exists(exe / "_self_update_started"));
    for (pid_t pid : standIns) EXPECT_TRUE(platform::wait_exit(pid, 5s).value_or(std::nullopt)) << "still runs";
  }
}

// A build that can't be kept is not fetched: it is said why, once, and
// nothing else happens.
TEST_F(SelfUpdateTest, ABuildThatCantBeSavedIsNotFetched) {
  const struct {
    std::string_view name;
    std::function<void()> make;
    std::string line;
  } cases[] = {
      {"a folder at the new build's name", [&] { fs::create_directories(exe / "_self_update_new/kept"); },
       "[ERROR] [SelfUpdate] can't save the new build: " + exe / "_self_update_new" +
           " is in the way and can't be removed (a folder); not fetched"},
      {"a program's folder it can't write in",
       [&] {
         fs::permissions(exe.path(), fs::perms::owner_read | fs::perms::owner_exec);
         modesBind = true;
       },
       "[ERROR] [SelfUpdate] can't save the new build: the program's folder " + exe.folder() +
           " is not writable (err=13); not fetched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeAfresh();
    c.make();
    const std::size_t mark = Log().size();
    EXPECT_FALSE(Update());
    modesBind = false;
    fs::permissions(exe.path(), fs::perms::owner_all);
    fs::remove_all(exe / "_self_update_new");
    const std::string log = Log().substr(mark);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find("[ERROR]"), log.rfind("[ERROR]")) << "said more than once: " << log;
    EXPECT_EQ(log.find("downloading new version"), std::string::npos) << log;
    const auto requests = server->requests().value();
    for (const auto& r : requests) EXPECT_EQ(r.method, "HEAD") << r.path;
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(read_text(exePath), running);
  }
}

// The launcher closing while the new build starts ends the trial: the
// build is ended, removed and refused for a day.
TEST_F(SelfUpdateTest, ClosingWhileTheNewBuildStartsEndsIt) {
  Serve(fresh);
  standIn = kNeverStarts;
  closing.emplace();
  EXPECT_FALSE(Update());
  EXPECT_TRUE(Logged("[ERROR] [SelfUpdate] launcher closed while the new build was starting, ended it")) << Log();
  ASSERT_EQ(standIns.size(), 1u);
  EXPECT_TRUE(platform::wait_exit(standIns[0], 5s).value_or(std::nullopt)) << "still runs";
  for (const char* gone : {"sorvel.old", "_self_update_new", "_self_update_started"}) {
    EXPECT_FALSE(fs::exists(exe / gone)) << gone;
  }
  EXPECT_TRUE(read_text(exe / "_self_update_refused").starts_with(QuotedMd5(fresh).substr(1, 32) + " "));
  EXPECT_EQ(read_text(exePath), running);
  EXPECT_EQ(madeWay, std::vector<bool>{true});  // closing: it doesn't come back
}

// When the new build, proved, can be neither moved in nor given to the
// restart script, this launcher (out of the way) ends and says why, rather
// than stay hidden: the new build runs on as the launcher, or, ended
// normally, is removed for the next start to fetch again.
TEST_F(SelfUpdateTest, ABuildThatCantBePutInPlaceLeavesThisLauncherEnding) {
  const struct {
    std::string_view name;
    std::string_view standIn;
    quillet::base::Duration period;
    const char* line;
    bool kept;
  } cases[] = {
      {"it runs on", kSaysItStarted, 1s,
       "[ERROR] [SelfUpdate] new build can't take this one's place, it runs on from ", true},
      {"it ended normally", kEnds3sAfterTheMarker, std::chrono::hours(24),
       "[ERROR] [SelfUpdate] new build can't take this one's place, this launcher ends; the next start tries again",
       false},
  };
  fs::create_directories(exePath + ".old/kept");  // the program can't be moved aside
  scriptStarts = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeAfresh();
    standIn = c.standIn;
    provingPeriod = c.period;
    madeWay.clear();
    const std::size_t mark = Log().size();
    EXPECT_TRUE(Update());
    const std::string log = Log().substr(mark);
    EXPECT_NE(log.find("[ERROR] [SelfUpdate] rename running exe failed err=21"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] [SelfUpdate] schedule replace failed"), std::string::npos) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(madeWay, std::vector<bool>{true});
    EXPECT_EQ(fs::exists(exe / "_self_update_new"), c.kept);
    EXPECT_EQ(read_text(exePath), running);
  }
}

TEST_F(SelfUpdateTest, AProgramTooLargeToDigestIsUpdated) {
  ::truncate(exePath.c_str(), 201 * 1024 * 1024);  // sparse
  Serve(fresh);
  EXPECT_TRUE(Update());
  EXPECT_TRUE(Logged("md5 mismatch local=(none) remote=" + QuotedMd5(fresh).substr(1, 32)));
  EXPECT_EQ(read_text(exePath), fresh);
}

TEST_F(SelfUpdateTest, TheMarkerFileStopsItBeforeAnyRequest) {
  exe.write("no_self_update", "");
  Serve(fresh);
  EXPECT_FALSE(Update());
  EXPECT_TRUE(Logged("skip (no_self_update marker present)"));
  EXPECT_EQ(Heads(), 0u);
}

TEST_F(SelfUpdateTest, RenamesThatFailFallBackToTheRestartScript) {
  const std::string script = exe / "_update_restart.sh";
  const auto expected = [&] {
    return std::vector<std::string>{"/bin/sh", script, std::to_string(::getpid()), exePath, exe / "_self_update_new"};
  };
  {
    SCOPED_TRACE("the program can't be moved aside");
    fs::create_directories(exePath + ".old/kept");  // a folder there can't be replaced by a file
    Serve(fresh);
    EXPECT_TRUE(Update());
    EXPECT_TRUE(Logged("rename running exe failed err=21"));
    EXPECT_TRUE(Logged("[INFO] [SelfUpdate] update scheduled via helper, will replace in place"));
    EXPECT_EQ(read_text(exePath), running);
    EXPECT_EQ(read_text(exe / "_self_update_new"), fresh);
    ASSERT_EQ(starts.size(), 2u);  // the new build, then the script
    EXPECT_EQ(starts[1].argv, expected());
    EXPECT_TRUE(fs::exists(script));
    fs::remove_all(exePath + ".old");
  }
  {
    SCOPED_TRACE("the new build can't be moved in");
    starts.clear();
    rename = [&](const std::string& from, const std::string& to) {
      if (from == exe / "_self_update_new") {
        errno = EACCES;
        return false;
      }
      return ::rename(from.c_str(), to.c_str()) == 0;
    };
    EXPECT_TRUE(Update());
    EXPECT_TRUE(Logged("move new into place failed err=13"));
    EXPECT_EQ(read_text(exePath), running);  // moved back
    EXPECT_FALSE(fs::exists(exePath + ".old"));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].argv, expected());
  }
  {
    // Only a regular file that could be a build is put back, opened without
    // following a link: here one to a program outside the folder took the
    // previous build's name while it was aside.
    SCOPED_TRACE("a link where the previous build was");
    base::testing::TempDir outside;
    const std::string elsewhere = outside / "program";
    std::ofstream(elsewhere) << LauncherBytes(70000, 'x');
    fs::permissions(elsewhere, fs::perms::owner_all);
    starts.clear();
    rename = [&](const std::string& from, const std::string& to) {
      if (from == exe / "_self_update_new") {
        errno = EACCES;
        return false;
      }
      const bool moved = ::rename(from.c_str(), to.c_str()) == 0;
      if (moved && to == exePath + ".old") {
        fs::remove(to);
        fs::create_symlink(elsewhere, to);
      }
      return moved;
    };
    const std::size_t mark = Log().size();
    EXPECT_TRUE(Update());
    const std::string log = Log().substr(mark);
    EXPECT_NE(log.find("[ERROR] [SelfUpdate] previous build is not a program file, not put back: " + exePath + ".old"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(exePath)));  // no link in the program's place
    EXPECT_TRUE(fs::is_symlink(exePath + ".old"));
    EXPECT_EQ(read_text(elsewhere), LauncherBytes(70000, 'x'));
    // The new build, which proved itself, is moved in once this one ends.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].argv, expected());
  }
}

// The new build it puts in place has already run as the launcher (and runs
// on, or was closed by its user): nothing is started again.
TEST(RestartScript, ReplacesTheProgramOnceTheProcessHasEndedAndStartsNothing) {
  base::testing::TempDir top;
  const std::string dir = top / "a b%c!d'e\"f $(x)";
  fs::create_directories(dir);
  const std::string exePath = dir + "/sorvel";
  const std::string newPath = dir + "/_self_update_new";
  std::ofstream(exePath) << "old";
  const std::string fresh = "#!/bin/sh\npwd > started.txt\n";
  std::ofstream(newPath) << fresh;
  fs::permissions(newPath, fs::perms::owner_all);

  auto owner = platform::spawn_detached({"sleep", "0.3"});
  ASSERT_TRUE(owner);
  ASSERT_TRUE(WriteRestartScript(exePath, newPath, nullptr, *owner));
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(dir + "/_update_restart.sh") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(dir + "/_update_restart.sh"));
  EXPECT_EQ(read_text(exePath), fresh);
  EXPECT_FALSE(fs::exists(newPath));
  // Had the program been started, it would have said so within this.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(fs::exists(dir + "/started.txt"));
  EXPECT_FALSE(fs::exists(top / "x"));
}

TEST(UpdverMarker, NamedByThePathWhateverItsCaseAndNeverThroughALink) {
  base::testing::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const std::string marker = UpdverMarkerPath("/opt/Sorvel/Sorvel");
  EXPECT_EQ(marker, UpdverMarkerPath("/OPT/sorvel/SORVEL"));
  EXPECT_NE(marker, UpdverMarkerPath("/opt/Sorvel/Sorvel2"));
  EXPECT_TRUE(marker.starts_with(runtime / "Tavrel/upd/")) << marker;
  EXPECT_TRUE(marker.ends_with(".updver"));
  EXPECT_EQ(fs::path(marker).filename().string().size(), 8u + 7u);

  WriteUpdverMarker("/opt/Sorvel/Sorvel", 133444736000000000ULL);
  EXPECT_EQ(read_text(marker), "133444736000000000");

  const std::string victim = runtime / "victim";
  std::ofstream(victim) << "mine";
  fs::remove(marker);
  fs::create_symlink(victim, marker);
  WriteUpdverMarker("/opt/Sorvel/Sorvel", 1);
  EXPECT_EQ(read_text(victim), "mine");
}

}  // namespace
}  // namespace sorvel::engine

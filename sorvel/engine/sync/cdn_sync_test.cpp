/*
 * Runs the sync against a local content server and a temporary game folder, then checks the file
 * left behind, the log lines and the calls made to the display. SetUp puts a served Main.exe with
 * a fixed time in place, Local plants an older or newer copy, and Sync runs the task on it. Server
 * rules switch off the ETag or the Last-Modified header, give a false digest or slow the transfer.
 * Others plant folders, links and running processes where the sync wants to write.
 */
#include "sorvel/engine/sync/cdn_sync.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "sorvel/engine/testing/game_task_harness.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/testing/content_server.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::testing::read_text;

constexpr std::int64_t kServerTime = 1700000000;  // the server copy's Last-Modified

struct CdnSyncTest : ::testing::Test, engine::testing::GameTaskHarness {
  std::unique_ptr<sorvel::testing::ContentServer> server = sorvel::testing::ContentServer::start().value();
  std::string folder = exe.folder() + "Game/Sorvel/";

  void SetUp() override {
    fs::create_directories(folder);
    const auto served = server->write("/cdn/Main.exe", "new main program");
    // Access and modification time are both pinned, so tests can place a local copy exactly 100
    // seconds before or after the server's.
    const timespec times[2] = {{kServerTime, 0}, {kServerTime, 0}};
    ::utimensat(AT_FDCWD, served.c_str(), times, 0);
  }
  void Local(const std::string& content, std::int64_t mtime) {
    const std::string path = folder + "Main.exe";
    // The unnamed stream is closed at the end of this statement. Were it still open, a late flush
    // would overwrite the time set below.
    std::ofstream(path, std::ios::binary) << content;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  void Sync(const std::string& name = "Main.exe") {
    RunTask([&](GameTaskContext& ctx) { SyncFileFromCdn(ctx, folder, server->url("/cdn/Main.exe"), name, "下载 Main.exe"); });
  }
  [[nodiscard]] std::string Target() const { return read_text(folder + "Main.exe"); }
};

TEST_F(CdnSyncTest, TheDigestOrElseTheTimeDecidesAndNeitherKeepsWhatIsThere) {
  struct Case {
    const char* what;
    nlohmann::json rule;
    const char* local;  // null: none
    std::int64_t local_time;
    const char* expect;  // the file afterwards
    const char* line;
  };
  // The first two cases set digest and time against each other: a newer file with other content is
  // replaced, an older one with equal content is kept. The last case has to be one that downloads
  // with a known server time, because the check after the loop reads the time of the file it
  // leaves.
  const Case cases[] = {
      {"md5 differs, local newer", nlohmann::json::object(), "old", kServerTime + 100, "new main program", "updated: "},
      {"md5 equal, local older", nlohmann::json::object(), "new main program", kServerTime - 100, "new main program",
       "up-to-date (md5): "},
      {"time only, local newer", {{"etag", "absent"}}, "old", kServerTime + 100, "old", "up-to-date: "},
      {"neither, present", {{"etag", "absent"}, {"last_modified", "absent"}}, "old", kServerTime - 100, "old",
       "no Last-Modified, keep local: "},
      {"neither, missing", {{"etag", "absent"}, {"last_modified", "absent"}}, nullptr, 0, "new main program",
       "updated: "},
      {"time only, local older", {{"etag", "absent"}}, "old", kServerTime - 100, "new main program", "updated: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a file, so nothing carries over from the one before, and a null
    // `local` really means missing.
    fs::remove(folder + "Main.exe");
    if (c.local != nullptr) Local(c.local, c.local_time);
    // An empty object in the table is sent as a null rule, which takes away what the previous case
    // had set.
    ASSERT_TRUE(server->set_rule("/cdn/Main.exe", c.rule.empty() ? nlohmann::json() : c.rule).has_value());
    // The log grows over all cases; searching from this point keeps an earlier case's line from
    // passing for this one's.
    const std::size_t before = Log().size();
    Sync();
    EXPECT_EQ(Target(), c.expect);
    EXPECT_NE(Log().substr(before).find(c.line), std::string::npos) << Log().substr(before);
    EXPECT_FALSE(fs::exists(folder + "Main.exe.download"));
  }
  // A file replaced after a HEAD carries the server's time.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(platform::mtime(folder + "Main.exe").value()), kServerTime);
}

TEST_F(CdnSyncTest, AMismatchingDigestOrAnUnreplaceableTargetLeavesNoDownloadBehind) {
  // The served ETag carries quotes while the logged one has none: the digest is compared without
  // them.
  ASSERT_TRUE(server->set_rule("/cdn/Main.exe", {{"etag", "\"0123456789abcdef0123456789abcdef\""}}).has_value());
  Sync();
  EXPECT_FALSE(fs::exists(folder + "Main.exe"));
  EXPECT_FALSE(fs::exists(folder + "Main.exe.download"));
  EXPECT_TRUE(Logged("md5 mismatch expect=0123456789abcdef0123456789abcdef got=")) << Log();

  // With the false digest gone, the second sync gets past the MD5 check and as far as the rename.
  ASSERT_TRUE(server->set_rule("/cdn/Main.exe", nlohmann::json()).has_value());
  // A file can't be renamed over a folder, so all nine attempts fail and the download must then be
  // cleared away.
  fs::create_directories(folder + "Main.exe/inside");  // a folder that can't go
  Sync();
  EXPECT_TRUE(Logged("save failed after kill: " + folder + "Main.exe err=")) << Log();
  EXPECT_TRUE(fs::is_directory(folder + "Main.exe/inside"));
  EXPECT_FALSE(fs::exists(folder + "Main.exe.download"));
}

// A download that can't be written here is logged as refused, never as a
// network failure or a digest that didn't match.
TEST_F(CdnSyncTest, AFileThatCantBeWrittenIsSaidToBeRefused) {
  // A folder with something in it can't be removed as a leftover or replaced by a file, so the
  // download has nowhere to go.
  fs::create_directories(folder + "Main.exe.download/inside");
  Sync();
  EXPECT_TRUE(Logged("[ERROR] [DunSync] save refused: " + folder + "Main.exe.download")) << Log();
  EXPECT_FALSE(Logged("download failed url=")) << Log();
  EXPECT_FALSE(Logged("md5 mismatch")) << Log();
  EXPECT_FALSE(fs::exists(folder + "Main.exe"));
}

TEST_F(CdnSyncTest, AnHttpsLinkThatFailsIsNeverFetchedOverPlainHttp) {
  Local("old", kServerTime - 100);
  // Same port and path as the server's ordinary link, with only the scheme changed; a retry over
  // plain http would therefore find the file and show up in the requests.
  const std::string https = "https://127.0.0.1:" + std::to_string(server->port()) + "/cdn/Main.exe";
  RunTask([&](GameTaskContext& ctx) { SyncFileFromCdn(ctx, folder, https, "Main.exe", "下载 Main.exe"); });
  EXPECT_EQ(Target(), "old");
  EXPECT_FALSE(fs::exists(folder + "Main.exe.download"));
  const auto requests = server->requests().value();
  // Only GET is ruled out, since that would have fetched the program itself; a HEAD among the
  // requests doesn't fail the test.
  for (const auto& r : requests) EXPECT_NE(r.method, "GET") << r.path;
}

TEST(ReplaceFileWith, AReplacementThatCannotMoveLeavesTheOldProgram) {
  base::testing::TempDir dir;
  dir.write("Main.exe", "old main program");
  dir.write("Main.exe.download", "new main program");
  // The source doesn't exist, so the rename fails before the target is touched. The second call
  // then shows that the same target can be replaced.
  EXPECT_FALSE(ReplaceFileWith(dir.folder() + "Main.exe", dir.folder() + "gone.download"));
  EXPECT_EQ(read_text(dir / "Main.exe"), "old main program");
  EXPECT_TRUE(ReplaceFileWith(dir.folder() + "Main.exe", dir.folder() + "Main.exe.download"));
  EXPECT_EQ(read_text(dir / "Main.exe"), "new main program");
  EXPECT_FALSE(fs::exists(dir / "Main.exe.download"));
}

TEST_F(CdnSyncTest, ARunningCopyAtTheTargetIsStoppedFirstAndOneElsewhereIsLeftAlone) {
  // Two copies of a program that waits, one at the target, one elsewhere.
  const std::string target = folder + "Main.exe";
  const std::string other = exe / "elsewhere/Main.exe";
  fs::create_directories(exe.path() / "elsewhere");
  // A real program is copied so that the process runs from the target path itself, which is what
  // the search for running copies compares.
  fs::copy_file("/usr/bin/sleep", target);
  fs::copy_file("/usr/bin/sleep", other);
  const pid_t running = platform::spawn_detached({target, "600"}).value();
  // Same file name in another folder: the name alone must not be enough to be killed. It would run
  // for 600 seconds, hence the kill at the end.
  const pid_t bystander = platform::spawn_detached({other, "600"}).value();
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // The new process may take a moment to show up under its own path. Syncing earlier could miss
  // it, and the test would fail without cause.
  while (platform::find_processes("Main.exe", target).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  Sync();
  EXPECT_EQ(Target(), "new main program");
  EXPECT_TRUE(Logged(fmt::format("force-kill running: {} pid={}", target, running))) << Log();
  // A wait of zero only looks: the inner optional holds a value once the process has ended and is
  // empty while it still runs.
  EXPECT_TRUE(platform::wait_exit(running, 0ms).value().has_value());
  EXPECT_FALSE(platform::wait_exit(bystander, 0ms).value().has_value());
  (void)platform::kill_now(bystander);
}

TEST_F(CdnSyncTest, ANameWithASubFolderIsSyncedThereAndCheckedThere) {
  const std::string url = server->url("/cdn/Main.exe");
  // The backslash in the name is turned into a sub-folder, so this looks for bin/Main.exe, which
  // isn't there yet.
  EXPECT_TRUE(MainProgramNeedsUpdate(folder, url, "bin\\Main.exe", log));  // missing
  Sync("bin\\Main.exe");
  EXPECT_EQ(read_text(folder + "bin/Main.exe"), "new main program");
  // The sync has stamped the file with the server's time, and equal times count as current.
  EXPECT_FALSE(MainProgramNeedsUpdate(folder, url, "bin\\Main.exe", log));
  EXPECT_FALSE(MainProgramNeedsUpdate(folder, "", "bin\\Main.exe", log));
}

// The main program's folder, or the program itself, planted as a link out
// of the game folder: nothing outside is written, renamed or timed.
TEST_F(CdnSyncTest, ALinkOutOfTheGameFolderIsNeverWrittenThrough) {
  base::testing::TempDir outside;
  outside.write("Main.exe", "theirs");
  // The first half has the sub-folder itself lead outside, which stops the sync at creating the
  // parent folder.
  fs::create_directory_symlink(outside.path(), folder + "bin");
  Sync("bin\\Main.exe");
  EXPECT_TRUE(Logged("can't make the folder of " + folder + "bin/Main.exe")) << Log();

  fs::create_symlink(outside / "Main.exe", folder + "Main.exe");
  // The second half links both names the sync writes to. This one points at a file that doesn't
  // exist, so writing through it would create it outside.
  fs::create_symlink(outside / "Main.exe.download", folder + "Main.exe.download");
  Sync();
  EXPECT_FALSE(fs::is_symlink(folder + "Main.exe"));  // the link itself was replaced
  EXPECT_EQ(Target(), "new main program");
  EXPECT_EQ(read_text(outside / "Main.exe"), "theirs");
  // Just the one file written at the start: no ".download" has appeared out there.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat((outside / "Main.exe").c_str(), &st), 0);
  // Setting the server's time through the link would have changed the outside file as well.
  EXPECT_NE(st.st_mtim.tv_sec, kServerTime);
}

TEST_F(CdnSyncTest, AWatchedDownloadMovesTheSharedPercentAndEndsAtAForcedHundredOrItsFailure) {
  server->write("/cdn/big.bin", std::string(300000, 'x'));
  // Slowed down so that the 100 ms polling gets to see values between 0 and 100; an instant
  // transfer would leave the check below nothing to find.
  ASSERT_TRUE(server->set_rule("/cdn/big.bin", {{"rate", 400000}}).has_value());
  std::vector<int> percents;
  bool ok = false;
  std::atomic<bool> done{false};
  // The vector has no lock: only this thread touches it until the join below, so it must not be
  // read any earlier.
  std::jthread watcher([&] {
    while (!done.load()) {
      percents.push_back(state.progressPercent.load());
      std::this_thread::sleep_for(5ms);
    }
  });
  RunTask([&](GameTaskContext& ctx) {
    ok = DownloadUrlToFileWithProgress(ctx, true, server->url("/cdn/big.bin"), folder + "big.bin", "下载 big", "");
  });
  done.store(true);
  watcher.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(fs::file_size(folder + "big.bin"), 300000u);
  EXPECT_TRUE(std::ranges::any_of(percents, [](int p) { return p > 0 && p < 100; }));
  // The shared percent may stand still between samples but must not fall back.
  EXPECT_TRUE(std::ranges::is_sorted(percents));
  auto calls = display.calls();
  // The label is set before anything else on the display, and the timer is stopped last, after the
  // forced 100.
  EXPECT_EQ(calls.front(), "text 下载 big");
  EXPECT_TRUE(display.Has("progress 100 force"));
  EXPECT_EQ(calls.back(), "timer stop");

  // The second run asks for a file the server doesn't have. The calls so far are counted, so that
  // the final two can be shown to belong to this run.
  const std::size_t before = display.calls().size();
  RunTask([&](GameTaskContext& ctx) {
    ok = DownloadUrlToFileWithProgress(ctx, true, server->url("/cdn/none.bin"), folder + "none.bin", "", "");
  });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(fs::exists(folder + "none.bin"));
  // The tag was passed empty, so the line appears under the fallback name.
  EXPECT_TRUE(Logged("[CdnSync] download failed url="));
  calls = display.calls();
  ASSERT_GE(calls.size(), before + 2);
  EXPECT_EQ(calls[calls.size() - 2], "speed hidden");
  EXPECT_EQ(calls.back(), "timer stop");
}

}  // namespace
}  // namespace sorvel::engine

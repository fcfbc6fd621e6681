/*
 * Runs the download worker against a local content server, a clock moved by hand and a real 7-Zip
 * archive, then checks files, log lines, window messages and message boxes. A fixture test first
 * sets the server's rules and the files in the game's folders, then calls Start, which runs the
 * worker on its own thread. The test thread meanwhile drains the loop and advances the clock,
 * through RunToEnd or step by step after WaitAsleep. RunToEnd joins the worker, so results that
 * are plain members, such as posted, are read after it. The stall watch is tested apart, with time
 * points of its own.
 */
#include "sorvel/engine/download_game/download_game.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "sorvel/base/md5.hpp"
#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/engine/testing/game_task_harness.hpp"
#include "sorvel/engine/update/game_update.hpp"
#include "sorvel/testing/content_server.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::testing::read_text;
using base::testing::TempDir;

TEST(StallWatch, ProgressIsAHigherPercentOrALargerFileAndSixtySecondsWithoutIsAStall) {
  // An hour past the epoch, where a default lastProgress lies, so a watch that had not recorded
  // its first sample would already read as stalled here.
  const quillet::base::TimePoint t0{std::chrono::hours(1)};
  StallWatch w;
  w.bestSize = 500;  // a resumed file's bytes are not progress
  // Progress although the size equals bestSize: bestPercent starts at -1, so even 0 % is higher.
  // This is what starts the sixty seconds.
  EXPECT_TRUE(w.Observe(0, 500, t0));  // the first sample
  struct Case {
    int percent;
    std::uint64_t size;
    bool progress;
  };
  // The cases run on one watch, so their order matters. {0, 501} raises the best size, the same
  // sample again is nothing new, {3, 501} raises the percent alone, and {2, 400} lies below both
  // bests, now 3 and 501.
  for (const Case c : {Case{0, 500, false}, Case{0, 501, true}, Case{0, 501, false}, Case{3, 501, true},
                       Case{2, 400, false}}) {
    EXPECT_EQ(w.Observe(c.percent, c.size, t0), c.progress) << c.percent << " " << c.size;
  }
  // Each sample so far was taken at t0, so the stall is due at exactly t0 + 60000 ms; the bound
  // itself counts as stalled.
  EXPECT_FALSE(w.Stalled(t0 + 59999ms));
  EXPECT_TRUE(w.Stalled(t0 + 60000ms));
  // A repeated sample must not renew lastProgress. The 900 bytes after it do, which moves the next
  // stall to t0 + 120000 ms, so one millisecond before that is still no stall.
  EXPECT_FALSE(w.Observe(3, 501, t0 + 60000ms));
  EXPECT_TRUE(w.Observe(3, 900, t0 + 60000ms));
  EXPECT_FALSE(w.Stalled(t0 + 60000ms + 59999ms));
}

// A 7z archive of a small game: a text file and a filler of random bytes
// (stored, so the archive stays over 1 MiB and counts as complete).
const std::string& game_archive() {
  // Both statics are built on the first call and shared by the tests of this process. The folder
  // has to be static too, or it would be removed while the archive is still being copied from it.
  // An empty string means that 7zz failed; SetUp turns that into a test failure.
  static TempDir dir;
  static const std::string archive = [] {
    dir.write("game/System-Sorvel/l2.ini", "[Game]\nName=demo\n");
    std::string filler(1200 * 1024, '\0');
    // The fixed seed gives the same filler on each run. Its 1200 * 1024 = 1,228,800 bytes alone
    // are above the 1,048,576 that IsCompleteArchive asks for.
    std::mt19937 gen(7);
    for (char& c : filler) c = static_cast<char>(gen());
    dir.write("game/System-Sorvel/filler.dat", filler);
    const std::string out = dir / "Client.7z";
    // The cd keeps "game/" out of the stored names, so the files unpack to System-Sorvel/ directly
    // below the game folder.
    const std::string cmd =
        fmt::format("cd '{}' && 7zz a -t7z -mx0 '{}' System-Sorvel >/dev/null 2>&1", dir / "game", out);
    if (std::system(cmd.c_str()) != 0) return std::string();
    return out;
  }();
  return archive;
}

std::string file_text(const std::string& path) { return read_text(fs::path(path)); }

// Used both for the game's download link and as the key of the redirect rule; the two must stay
// equal, or the resolve would not meet the rule.
constexpr std::string_view kLinkQuery = "/parser?url=https://pan.example.com/s/g0";

struct DownloadGameTest : ::testing::Test, testing::GameTaskHarness {
  std::unique_ptr<sorvel::testing::ContentServer> server = sorvel::testing::ContentServer::start().value();
  std::atomic<int> updates{0};
  std::atomic<int> checks{0};
  // needUpdate answers true so that a test can see the answer arrive in the view's needsUpdate.
  // updateGame counts and posts nothing, which is why a forced update leaves posted empty in the
  // tests that use these steps.
  DownloadGameSteps steps{[this](int) {
                            ++checks;
                            return true;
                          },
                          [this] { ++updates; }};
  std::atomic<bool> done{false};
  // Declared last and so destroyed first: the jthread's destructor joins while the server, the
  // counters and the steps that the worker uses still exist.
  std::jthread worker;

  void SetUp() override {
    ASSERT_FALSE(game_archive().empty()) << "7zz is needed";
    // The run starts with busy already set, so a 0 read after a failure shows that the run itself
    // released it.
    state.busy.store(1);
    auto& g = state.games[0];
    g.available = 1;
    g.name = "天堂";
    g.folderName = "Sorvel";
    g.downloadLink = server->url(kLinkQuery);
    runner.sevenZipPath = "/usr/bin/7zz";
    fs::create_directories(server->root() / "game0");
    fs::copy_file(game_archive(), server->root() / "game0/Client.7z");
  }
  // The worker is still joinable here when a failed assertion left the test before RunToEnd could
  // join it. It may be sleeping on the test's clock or waiting for the loop, so both are kept
  // moving until it is done; the join itself is left to the jthread's destructor.
  void TearDown() override {
    if (worker.joinable()) {
      worker.request_stop();
      while (!done.load()) {
        loop.drain();
        if (clock.sleepers() > 0) clock.advance(1s);
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  // `extra` holds further keys of the rule, such as a limit on its uses, and is taken by value so
  // that the redirect can be added to it.
  void Redirect(std::string_view target, nlohmann::json extra = nlohmann::json::object()) {
    extra["redirect"] = std::string(target);
    ASSERT_TRUE(server->set_rule(kLinkQuery, extra).has_value());
  }
  // Without an argument the task is DownloadGame with the counting steps. The context lives on the
  // worker's stack for the length of the task, and done is set after the task has returned.
  // Nothing resets done, so a test calls this once.
  void Start(std::function<void(GameTaskContext&)> task = {}) {
    if (!task) task = [this](GameTaskContext& ctx) { DownloadGame(ctx, steps); };
    worker = std::jthread([this, task = std::move(task)](std::stop_token st) {
      GameTaskContext ctx{state, port, display, client, runner, log, clock, st};
      task(ctx);
      done.store(true);
    });
  }
  // Moves time on whenever the run waits, `step` at a time, until it ends.
  // While a transfer runs without new bytes, each step waits for some real
  // time too, so that a slow server on a loaded machine is no stall.
  void RunToEnd(quillet::base::Duration step = 100ms) {
    // A limit in real time, so that a run that doesn't end fails the assertion below instead of
    // hanging the test.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    auto last_step = std::chrono::steady_clock::now();
    std::uint64_t last_bytes = client.downloaded.load();
    while (!done.load() && std::chrono::steady_clock::now() < give_up) {
      loop.drain();
      const std::uint64_t bytes = client.downloaded.load();
      // Quiet means a pending transfer whose byte count has not changed since the last step. Such
      // a step waits for 10 ms of real time: at 100 ms a step, sixty seconds on the clock are 600
      // steps, so the server has at least 6 real seconds before a stall is seen.
      const bool quiet = client.result.load() == DownloadResult::Pending && bytes == last_bytes;
      if (clock.sleepers() > 0 && (!quiet || std::chrono::steady_clock::now() - last_step >= 10ms)) {
        clock.advance(step);
        last_step = std::chrono::steady_clock::now();
        last_bytes = bytes;
      }
      std::this_thread::sleep_for(1ms);
    }
    // Checked before the join, which would block on a worker that is still running. The drain
    // between them handles what the run posted after the last turn of the loop above.
    ASSERT_TRUE(done.load());
    loop.drain();
    worker.join();
  }
  // Drains the loop while it waits, so that work the run posted there gets done. `ready` is asked
  // once more after the loop, so it must be free to run any number of times.
  void WaitUntil(const std::function<bool()>& ready) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ready() && std::chrono::steady_clock::now() < give_up) {
      loop.drain();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(ready());
  }
  // Called before the clock is advanced by hand, so that the step meets a run that is already
  // asleep and not one still working towards its next wait.
  void WaitAsleep() {
    WaitUntil([this] { return clock.sleepers() > 0; });
  }
  [[nodiscard]] int Count(std::string_view text) const {
    const std::string all = Log();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // The requests for `path`; with `transfers`, only the archive
  // transfers (a resolve follows the redirect to the archive too).
  [[nodiscard]] std::vector<sorvel::testing::ContentServer::Request> Requests(std::string_view path,
                                                                              bool transfers = false) {
    std::vector<sorvel::testing::ContentServer::Request> out;
    auto all = server->requests().value();
    for (auto& r : all) {
      // A prefix match, so "/parser" finds the requests with their query and "/game0/" those for
      // everything below that folder. The Cache-Control header tells a transfer from the resolve's
      // own request for the same path.
      if (r.path.starts_with(path) && (!transfers || r.header("Cache-Control").has_value())) out.push_back(r);
    }
    return out;
  }
  [[nodiscard]] std::string Game(std::string_view name) const { return exe / ("Game/Sorvel/" + std::string(name)); }
  [[nodiscard]] std::string TaskDone() const {
    return fmt::format("{}:0", static_cast<unsigned>(WindowMessage::kGameTaskDone));
  }
};

// The game has no upgradePath here, so the run ends with needUpdate instead of the forced update,
// and the archive is deleted once unpacked.
TEST_F(DownloadGameTest, ACompleteArchiveInTmpIsUnpackedWithoutFetchingAndThenCheckedAndDeleted) {
  Redirect("/game0/Client.7z");
  fs::create_directories(exe.path() / "tmp");
  fs::copy_file(game_archive(), exe / "tmp/Client.7z");
  Start();
  RunToEnd();
  EXPECT_EQ(Requests("/parser").size(), 1u);  // the link is still resolved
  EXPECT_TRUE(Requests("/game0/", true).empty());
  EXPECT_EQ(file_text(Game("System-Sorvel/l2.ini")), "[Game]\nName=demo\n");
  EXPECT_TRUE(display.Has("text 使用本地安装包"));
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(updates.load(), 0);
  EXPECT_TRUE(state.views[0].needsUpdate);
  EXPECT_EQ(posted, std::vector<std::string>{TaskDone()});
  EXPECT_FALSE(fs::exists(exe / "tmp/Client.7z"));
  EXPECT_NE(Log().find("archive deleted after extract: "), std::string::npos);
  EXPECT_NE(Log().find("extract finished status=1 exitcode=0"), std::string::npos);
}

TEST_F(DownloadGameTest, APartialArchiveIsResumedAndAGameWithUpgradeLinksIsUpdatedKeepingIt) {
  Redirect("/game0/Client.7z");
  // Having an upgradePath is what turns the end of the run into a forced update and keeps the
  // archive in tmp/.
  state.games[0].upgradePath = server->url("/game0/upgrade/");
  const std::string whole = file_text(game_archive());
  constexpr std::size_t kHave = 300000;
  fs::create_directories(exe.path() / "tmp");
  std::ofstream(exe / "tmp/Client.7z", std::ios::binary) << whole.substr(0, kHave);
  // The tag as the server gives it for this file: its MD5 in hex, in quotes. Sent back as
  // If-Range, an equal tag lets the transfer go on from the partial.
  const std::string etag = "\"" + base::Md5Hex(base::Md5Digest(whole)) + "\"";
  ASSERT_TRUE(SaveResumeRecord(exe / "tmp/Client.7z", {etag, "", whole.size()}));
  Start();
  RunToEnd();
  const auto gets = Requests("/game0/Client.7z", true);
  ASSERT_EQ(gets.size(), 1u);
  // The 300000 bytes at hand are numbers 0 to 299999, so the first one asked for is 300000.
  EXPECT_EQ(gets[0].header("Range"), fmt::format("bytes={}-", kHave));
  EXPECT_EQ(gets[0].header("If-Range"), etag);
  EXPECT_FALSE(fs::exists(ResumeRecordPath(exe / "tmp/Client.7z")));
  EXPECT_EQ(file_text(exe / "tmp/Client.7z"), whole);  // kept for a later reuse
  EXPECT_TRUE(fs::exists(Game("System-Sorvel/filler.dat")));
  EXPECT_EQ(updates.load(), 1);
  EXPECT_EQ(checks.load(), 0);
  EXPECT_TRUE(state.forceUpdate.load());
  EXPECT_FALSE(state.startAfterUpdate.load());
  EXPECT_TRUE(posted.empty());  // the update ends the task
  EXPECT_NE(Log().find("full pack extracted, force one game update"), std::string::npos);
  // "progress=100%" shows only when a poll lands between the last byte and
  // the end of the transfer, so the whole archive's arrival is asked instead.
  EXPECT_NE(Log().find(fmt::format("archive ready bytes={}", whole.size())), std::string::npos);
}

// A partial left from another version of the archive is not continued with
// this one's bytes: the server sends the whole archive and it unpacks.
TEST_F(DownloadGameTest, APartialOfAnotherArchiveIsFetchedWholeNotResumed) {
  Redirect("/game0/Client.7z");
  const std::string whole = file_text(game_archive());
  fs::create_directories(exe.path() / "tmp");
  std::ofstream(exe / "tmp/Client.7z", std::ios::binary) << std::string(300000, 'o');
  // The size in the record is the true one, so the tag is all that tells this partial from a real
  // one. Were the rest appended to the 'o' bytes, the archive would have no valid head.
  ASSERT_TRUE(SaveResumeRecord(exe / "tmp/Client.7z", {"\"an-older-archive\"", "", whole.size()}));
  Start();
  RunToEnd();
  const auto gets = Requests("/game0/Client.7z", true);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("If-Range"), "\"an-older-archive\"");
  // 200 and not 206: the server ignored the Range because the tag differed, and sent the file from
  // its first byte.
  EXPECT_EQ(gets[0].status, 200);
  EXPECT_EQ(file_text(Game("System-Sorvel/l2.ini")), "[Game]\nName=demo\n");
  EXPECT_NE(Log().find("extract finished status=1 exitcode=0"), std::string::npos);
}

// A 416 that names no size (no Content-Range, ETag or date) does not make
// a partial whose own record says the archive is longer complete: the
// whole archive is fetched and unpacks, no damaged-package box follows.
TEST_F(DownloadGameTest, ABare416OnAShortPartialStartsOver) {
  Redirect("/game0/Client.7z");
  const std::string whole = file_text(game_archive());
  constexpr std::size_t kHave = 300000;
  fs::create_directories(exe.path() / "tmp");
  std::ofstream(exe / "tmp/Client.7z", std::ios::binary) << whole.substr(0, kHave);
  const std::string etag = "\"" + base::Md5Hex(base::Md5Digest(whole)) + "\"";
  ASSERT_TRUE(SaveResumeRecord(exe / "tmp/Client.7z", {etag, "", whole.size()}));
  // The rule answers a single ranged request. The second transfer carries no Range, so it gets the
  // archive even if the rule were still in force.
  ASSERT_TRUE(
      server->set_rule("/game0/Client.7z", {{"status", 416}, {"range_only", true}, {"times", 1}}).has_value());
  Start();
  RunToEnd();
  const auto gets = Requests("/game0/Client.7z", true);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].header("Range"), fmt::format("bytes={}-", kHave));
  EXPECT_EQ(gets[0].status, 416);
  EXPECT_EQ(gets[1].header("Range"), std::nullopt);
  EXPECT_EQ(gets[1].status, 200);
  EXPECT_NE(Log().find(fmt::format("HTTP 416 without the file's size, the partial's record says {}, start over "
                                   "bytes={}",
                                   whole.size(), kHave)),
            std::string::npos)
      << Log();
  // Taking this 416 for the end of the file would hand 300000 of more than 1.2 million bytes to
  // the unpacker, which would then report a damaged package.
  EXPECT_EQ(Log().find("treat as complete"), std::string::npos) << Log();
  EXPECT_NE(Log().find("extract finished status=1 exitcode=0"), std::string::npos) << Log();
  EXPECT_TRUE(boxes.shown().empty());
}

// Links planted in the game folder that lead out of it are gone before the
// unpacker runs, so it writes nothing outside; what they named is untouched.
TEST_F(DownloadGameTest, LinksOutOfTheGameFolderAreRemovedBeforeUnpacking) {
  Redirect("/game0/Client.7z");
  fs::create_directories(exe.path() / "tmp");
  fs::copy_file(game_archive(), exe / "tmp/Client.7z");
  TempDir outside;
  outside.write("l2.ini", "theirs");
  fs::create_directories(Game(""));
  // The link has the name of the archive's top folder. Followed, it would let the unpacker
  // overwrite l2.ini in the outside folder and add filler.dat beside it.
  fs::create_directory_symlink(outside.path(), Game("System-Sorvel"));
  Start();
  RunToEnd();
  EXPECT_EQ(file_text(outside / "l2.ini"), "theirs");
  // Still one entry; filler.dat would be the second if the unpacker had gone through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(Game("System-Sorvel")));
  EXPECT_EQ(file_text(Game("System-Sorvel/l2.ini")), "[Game]\nName=demo\n");
  EXPECT_EQ(Count("removed a link out of the game folder: " + Game("System-Sorvel")), 1) << Log();
}

// Links planted in tmp/ at the archive's name and its resume record's are
// never written through: the archive is fetched whole into a file of ours.
TEST_F(DownloadGameTest, LinksInTmpAreNotFollowedByTheDownload) {
  Redirect("/game0/Client.7z");
  TempDir outside;
  outside.write("victim", "theirs");
  outside.write("record", "etag=\nmodified=\nsize=1\n");
  fs::create_directories(exe.path() / "tmp");
  fs::create_symlink(outside / "victim", exe / "tmp/Client.7z");
  fs::create_symlink(outside / "record", exe / "tmp/Client.7z.resume");
  Start();
  RunToEnd();
  EXPECT_EQ(file_text(outside / "victim"), "theirs");
  EXPECT_EQ(file_text(outside / "record"), "etag=\nmodified=\nsize=1\n");
  // One line for the archive's name and one for its resume record.
  EXPECT_EQ(Count("removed a link out of the tmp folder: "), 2) << Log();
  const auto gets = Requests("/game0/Client.7z", true);
  ASSERT_EQ(gets.size(), 1u);
  // With both links gone there is no partial to continue, so the request asks for the whole file.
  EXPECT_FALSE(gets[0].header("Range").has_value());
  EXPECT_EQ(file_text(Game("System-Sorvel/l2.ini")), "[Game]\nName=demo\n");
}

TEST_F(DownloadGameTest, ATransferWithoutProgressForSixtySecondsIsCancelledReResolvedAndResumed) {
  constexpr int kFirst = 3 * 65536;  // the client writes whole 64 KiB blocks
  Redirect("/game0/Client.7z");
  // Two uses, because the resolve follows the redirect to the archive as well: it takes the first
  // and the transfer the second. The resumed transfer then runs to the end.
  ASSERT_TRUE(server->set_rule("/game0/Client.7z", {{"stall_after", kFirst}, {"times", 2}}).has_value());
  Start();
  WaitUntil([&] {
    std::error_code ec;
    return fs::file_size(exe / "tmp/Client.7z", ec) == kFirst && clock.sleepers() > 0;
  });
  clock.advance(100ms);  // the run has seen the bytes
  WaitAsleep();
  // The last progress was recorded after the 100 ms step. 59800 ms later the run is still within
  // its limit, and the 200 ms that follow bring it to 60000 ms, where the stall begins.
  clock.advance(59800ms);
  WaitAsleep();
  EXPECT_EQ(Count("stalled 60s"), 0);
  clock.advance(200ms);
  WaitAsleep();  // the pause before the next round
  // 196608 is exactly 16 % of the filler's 1,228,800 bytes. The other file and the archive's
  // headers make the total a little larger, so the integer division gives 15.
  const auto percent = kFirst * 100 / fs::file_size(game_archive());
  EXPECT_EQ(Count(fmt::format("stalled 60s without progress at {}%, will re-resolve", percent)), 1);
  EXPECT_EQ(display.Last(), "retrying");
  RunToEnd();
  EXPECT_TRUE(display.Has("retrying off"));
  // One resolve at the start and one after the stall.
  EXPECT_EQ(Requests("/parser").size(), 2u);
  EXPECT_EQ(Count("re-resolve OK url="), 1);
  const auto gets = Requests("/game0/Client.7z", true);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].header("Range"), fmt::format("bytes={}-", kFirst));
  EXPECT_TRUE(fs::exists(Game("System-Sorvel/filler.dat")));
  EXPECT_EQ(posted, std::vector<std::string>{TaskDone()});
}

TEST_F(DownloadGameTest, BytesFlowingWithoutAKnownTotalAreNoStall) {
  Redirect("/game0/Client.7z");
  // Without a Content-Length the percent can't rise, so the file's size has to show the progress.
  // The rate spreads the archive over more than a second, enough for three looks at a growing
  // file.
  ASSERT_TRUE(server->set_rule("/game0/Client.7z", {{"content_length", "omit"}, {"rate", 1000000}}).has_value());
  Start();
  std::uintmax_t seen = 0;
  for (int i = 0; i < 3; ++i) {
    WaitUntil([&] {
      std::error_code ec;
      const auto size = fs::file_size(exe / "tmp/Client.7z", ec);
      // On an error file_size returns the largest value of its type, which would pass for a larger
      // file; hence the check of ec.
      return !ec && size > seen && clock.sleepers() > 0;
    });
    std::error_code ec;
    seen = fs::file_size(exe / "tmp/Client.7z", ec);
    // Three such steps make 177 s on the clock. No stall may come of it, because each step is
    // preceded by new bytes and stays below sixty seconds.
    clock.advance(59000ms);  // the run sees a larger file, at 0 %
  }
  EXPECT_EQ(Count("stalled 60s"), 0);
  RunToEnd();
  EXPECT_EQ(Count("stalled 60s"), 0);
  EXPECT_EQ(Requests("/game0/Client.7z", true).size(), 1u);
  EXPECT_EQ(posted, std::vector<std::string>{TaskDone()});
}

TEST_F(DownloadGameTest, TheTwentiethStallGivesUpKeepingThePartAndRestoringTheWindow) {
  // The first resolve names Client.7z, every later one a mirror's name.
  Redirect("/game0/Client.7z", {{"times", 1}});
  // Serves the resolves that come after the single use of the rule for the exact query.
  ASSERT_TRUE(server->set_rule("/parser", {{"redirect", "/mirror/Client_b.7z"}}).has_value());
  fs::create_directories(server->root() / "mirror");
  fs::copy_file(game_archive(), server->root() / "mirror/Client_b.7z");
  // The first transfer stops after one 64 KiB block and the mirror sends no body at all, so the
  // part left at the end is the 65536 bytes of the first round.
  ASSERT_TRUE(server->set_rule("/game0/Client.7z", {{"stall_after", 65536}}).has_value());
  ASSERT_TRUE(server->set_rule("/mirror/Client_b.7z", {{"stall_after", 0}}).has_value());
  Start();
  WaitUntil([&] {
    std::error_code ec;
    return fs::file_size(exe / "tmp/Client.7z", ec) == 65536 && clock.sleepers() > 0;
  });
  // Each round: 60 s without progress, then the 2 s pause.
  for (int stall = 1; stall <= kMaxStalls; ++stall) {
    WaitAsleep();
    // The short step lets the new transfer's first sample be taken; the sixty seconds count from
    // there.
    clock.advance(100ms);
    WaitAsleep();
    clock.advance(60000ms);
    WaitUntil([&] { return Count("stalled") == stall; });
    // No pause follows the last stall: the run goes straight to giving up, so waiting for another
    // sleep here could fail.
    if (stall < kMaxStalls) {
      WaitAsleep();
      clock.advance(2000ms);
    }
  }
  RunToEnd();
  // The resolve at the start plus one after each of stalls 1 to 19 makes 20.
  EXPECT_EQ(Requests("/parser").size(), static_cast<std::size_t>(kMaxStalls));  // the 19th still re-resolved
  EXPECT_EQ(Count("re-resolve OK url="), kMaxStalls - 1);
  EXPECT_EQ(Count("download FAILED after max attempts"), 1);
  EXPECT_EQ(fs::file_size(exe / "tmp/Client.7z"), 65536u);  // kept for the next click
  // The 19 later rounds save under the mirror's file name, which leaves the first round's
  // Client.7z as it was.
  EXPECT_EQ(Count("WinINet download started file=" + (exe / "tmp/Client_b.7z")), kMaxStalls - 1);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text,
            "下载多次中断，可能是网络或下载链接不稳定。\n请稍后重试（已下载部分会保留，下次继续）。");
  EXPECT_EQ(boxes.shown()[0].caption, "Sorvel");
  EXPECT_EQ(boxes.shown()[0].icon, base::MessageIcon::kError);
  EXPECT_TRUE(display.Has("timer stop"));
  EXPECT_TRUE(display.Has("text 下载失败"));
  EXPECT_EQ(display.Last(), "download box");
  EXPECT_EQ(state.busy.load(), 0);
  EXPECT_TRUE(posted.empty());
  EXPECT_FALSE(fs::exists(exe / "Game/Sorvel"));
}

TEST_F(DownloadGameTest, AServerThatAlwaysFailsEndsInTheGiveUpPath) {
  Redirect("/game0/Client.7z");
  ASSERT_TRUE(server->set_rule("/game0/Client.7z", {{"status", 500}}).has_value());
  Start();
  // Steps of one second, as there are twenty rounds with a pause between them to get through.
  RunToEnd(1s);
  EXPECT_EQ(Count("WinINet download started"), kMaxStalls);
  EXPECT_EQ(Count("download FAILED after max attempts"), 1);
  // Between the rounds the box said it was retrying, not a bare 0 %.
  const auto calls = display.calls();
  const auto on = std::ranges::find(calls, "retrying");
  ASSERT_NE(on, calls.end());
  EXPECT_LT(std::find(on, calls.end(), "retrying off"), std::ranges::find(calls, "text 下载失败"));
  // If this text were missing, its find would return the end and the comparison above could still
  // hold, so it is checked separately.
  EXPECT_NE(std::ranges::find(calls, "text 下载失败"), calls.end());
  // Not a byte arrived: no part is said to be kept.
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "下载未能开始，可能是网络或下载链接不可用。\n请稍后重试。");
  EXPECT_EQ(state.busy.load(), 0);
}

// The server sends the archive with one byte of a file damaged: the box
// says the package is broken, and doesn't blame antivirus software.
TEST_F(DownloadGameTest, ADamagedArchiveIsDeletedTheBoxSaysSoAndTheDownloadBoxComesBack) {
  Redirect("/game0/Client.7z");
  // Byte 614,400 lies in the middle of the filler. The signature and the size stay right, so the
  // archive still passes for complete, and the damage comes to light while unpacking.
  ASSERT_TRUE(server->set_rule("/game0/Client.7z", {{"corrupt", 600 * 1024}}).has_value());
  Start();
  RunToEnd();
  EXPECT_FALSE(fs::exists(exe / "tmp/Client.7z"));
  EXPECT_NE(Log().find("archive may be corrupt or disk full"), std::string::npos);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "解压失败：下载的安装包已损坏，已删除。\n请重新下载；如仍失败，请联系客服。");
  EXPECT_TRUE(display.Has("text 解压失败"));
  EXPECT_EQ(display.Last(), "download box");
  EXPECT_EQ(state.busy.load(), 0);
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(checks.load() + updates.load(), 0);
}

// A file where the game folder goes: nothing can be written, and the box
// names the disk and the security software.
TEST_F(DownloadGameTest, AnUnpackThatCannotWriteSaysSo) {
  Redirect("/game0/Client.7z");
  fs::create_directories(exe.path() / "Game");
  std::ofstream(exe / "Game/Sorvel") << "in the way";
  Start();
  RunToEnd();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_TRUE(boxes.shown()[0].text.starts_with("解压失败，部分文件未能写入游戏文件夹。")) << boxes.shown()[0].text;
  // The text names antivirus software, which the box for a damaged archive leaves out.
  EXPECT_NE(boxes.shown()[0].text.find("杀毒软件"), std::string::npos);
  EXPECT_EQ(display.Last(), "download box");
}

TEST_F(DownloadGameTest, AnUnpackerThatCannotStartKeepsTheCompleteArchiveAndSaysSo) {
  Redirect("/game0/Client.7z");
  fs::create_directories(exe.path() / "tmp");
  fs::copy_file(game_archive(), exe / "tmp/Client.7z");
  // The run fails before the unpacker has read a byte. That says nothing against the archive, so
  // it has to stay for the next try.
  runner.sevenZipPath = exe / "soft/7z";  // not there
  Start();
  RunToEnd();
  EXPECT_EQ(file_text(exe / "tmp/Client.7z"), file_text(game_archive()));
  EXPECT_NE(Log().find("extract could not start the unpacker: " + exe / "soft/7z"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("archive may be corrupt"), std::string::npos);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_NE(boxes.shown()[0].text.find("安装包已保留"), std::string::npos);
  EXPECT_EQ(display.Last(), "download box");
  EXPECT_EQ(state.busy.load(), 0);
  EXPECT_TRUE(posted.empty());
}

TEST_F(DownloadGameTest, TheDemoGameInstallsFromNothingAndItsForcedUpdateBringsItCurrent) {
  // Replaces the server that SetUp started. The links set there point to the old one, so each link
  // is set again below.
  server = sorvel::testing::ContentServer::start({.demo = true}).value();
  auto& g = state.games[0];
  g.downloadLink = server->url("/parser?url=https://pan.example.com/s/sorvel-game0");
  g.upgradeLink = server->url("/game0/upgrade/FileList.txt");
  g.upgradePath = server->url("/game0/upgrade/");
  g.exePath = "System-Sorvel\\Lineage2.exe";
  Start([this](GameTaskContext& ctx) {
    // The real steps take ctx by reference, which holds because it lives on the worker's stack
    // until the task returns.
    DownloadGame(ctx, {[&ctx](int game) { return NeedUpdate(ctx, game); }, [&ctx] { UpdateGame(ctx); }});
  });
  RunToEnd();
  EXPECT_NE(Log().find("resolve OK url="), std::string::npos);
  EXPECT_NE(Log().find("full pack extracted, force one game update"), std::string::npos);
  EXPECT_TRUE(fs::exists(exe / "tmp/Client.7z"));  // kept for a reuse
  EXPECT_EQ(file_text(Game("version.txt")), "1.0.3");
  EXPECT_NE(file_text(Game("System-Sorvel/l2.ini")).find("Version=1.0.3"), std::string::npos);
  EXPECT_EQ(file_text(Game("System-Sorvel/L2 Text/read me.txt")), "demo game 1.0.3\n");
  // Only what the archive had older was fetched again.
  EXPECT_TRUE(Requests("/game0/upgrade/Data/filler.dat").empty());
  EXPECT_EQ(Requests("/game0/upgrade/System-Sorvel/l2.ini").size(), 1u);
  // Searched for rather than compared with the whole list, since the update may post messages of
  // its own.
  EXPECT_NE(std::ranges::find(posted, TaskDone()), posted.end());
  EXPECT_EQ(state.busy.load(), 0);
  EXPECT_FALSE(state.views[0].needsUpdate);
  EXPECT_FALSE(state.forceUpdate.load());
}

}  // namespace
}  // namespace sorvel::engine

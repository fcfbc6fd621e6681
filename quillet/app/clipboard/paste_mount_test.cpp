// The paste tree mounted for real through FUSE, read by the usual tools,
// over an offer held in memory that counts what is asked of it. Skipped
// where this machine can't mount FUSE.
#include "quillet/platform/linux/fuse/paste_mount.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillet/app/clipboard/paste_tree.hpp"
#include "quillet/app/clipboard/testing/fake_peer_files.hpp"

namespace quillet::clipboard {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::FakePeerFiles;

struct Ran {
  int status = -1;
  std::string output;
};

// A shell command with its standard error in its output, bounded so that a
// hung read fails the test rather than holding it.
Ran sh(const std::string& command) {
  const std::string bounded = "timeout -s KILL 60 sh -c '" + command + "' 2>&1";
  Ran ran;
  FILE* pipe = popen(bounded.c_str(), "r");
  if (!pipe) return ran;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.output.append(buffer, n);
  const int status = pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

std::string pattern(std::size_t size, int seed) {
  std::string s(size, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class PasteMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse can't be used here: " << std::strerror(errno);
    char dir[] = "/tmp/paste-mount-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
    auto mounted = fuse::PasteMount::mount(tree_, fuse::MountSettings{dir_});
    if (!mounted) GTEST_SKIP() << "FUSE can't mount here: " << mounted.error().chain_text();
    mount_ = std::move(*mounted);
    point_ = mount_->point();

    peer_->add_file({"notes", "a:b.txt"}, "colon\n");
    peer_->add_file({"notes", "big.bin"}, pattern(600'000, 1), 1'600'000'000'000);
    peer_->add_file({"notes", "sub", "deep.txt"}, pattern(5000, 2));
    paths_ = tree_->put(peer_);
    // The same files on disk, to compare with.
    for (const char* f : {"a:b.txt", "big.bin", "sub/deep.txt"}) {
      fs::create_directories((dir_ / "expected/notes" / f).parent_path());
      std::ofstream(dir_ / "expected/notes" / f, std::ios::binary) << content(f);
    }
  }
  void TearDown() override {
    if (mount_) {
      tree_->close();
      mount_.reset();
      EXPECT_FALSE(fuse::is_mounted(point_));
      EXPECT_FALSE(fs::exists(point_));
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string content(const std::string& name) {
    if (name == "a:b.txt") return "colon\n";
    if (name == "big.bin") return pattern(600'000, 1);
    return pattern(5000, 2);
  }
  std::string notes() { return (point_ / "100000001/notes").string(); }

  fs::path dir_;
  fs::path point_;
  base::ManualClock clock_;
  std::shared_ptr<PasteTree> tree_ = std::make_shared<PasteTree>(clock_);
  std::shared_ptr<FakePeerFiles> peer_ = std::make_shared<FakePeerFiles>(0x1'0000'0001);
  std::vector<std::string> paths_;
  std::unique_ptr<fuse::PasteMount> mount_;
};

TEST_F(PasteMountTest, CopiesAreIdenticalAndOnlyWhatIsReadIsFetched) {
  EXPECT_EQ(paths_, std::vector<std::string>{"100000001/notes"});
  EXPECT_EQ(point_.filename(), "pasted-" + std::to_string(getpid()));

  // One file of three read: one file opened.
  auto cat = sh("cat " + notes() + "/sub/deep.txt");
  EXPECT_EQ(cat.status, 0) << cat.output;
  EXPECT_EQ(cat.output, content("deep.txt"));
  EXPECT_EQ(peer_->opens.load(), 1);
  EXPECT_EQ(peer_->lists.load(), 1);

  // At an offset, without reading what comes before.
  auto dd = sh("dd if=" + notes() + "/big.bin bs=1000 skip=500 count=3 status=none");
  EXPECT_EQ(dd.output, content("big.bin").substr(500'000, 3000));
  EXPECT_EQ(peer_->opens.load(), 2);

  auto ls = sh("ls -l --time-style=+%Y " + notes());
  EXPECT_THAT(ls.output, HasSubstr("-r--r--r-- 1"));
  EXPECT_THAT(ls.output, HasSubstr("a:b.txt"));
  EXPECT_THAT(ls.output, HasSubstr("600000 2020 big.bin"));
  EXPECT_THAT(ls.output, HasSubstr("dr-xr-xr-x 2"));

  auto cp = sh("cp -r " + notes() + " " + (dir_ / "copy").string() + " && diff -r " + (dir_ / "expected/notes").string() +
               " " + (dir_ / "copy").string() + " && echo same");
  EXPECT_EQ(cp.output, "same\n");
  EXPECT_EQ(peer_->lists.load(), 1);
}

TEST_F(PasteMountTest, AReadFailingMidFileFailsTheCopyInsteadOfCuttingItShort) {
  peer_->fail_reads_from(200'000);
  auto cat = sh("cat " + notes() + "/big.bin > /dev/null");
  EXPECT_NE(cat.status, 0);
  EXPECT_THAT(cat.output, HasSubstr("Input/output error"));
  auto cp = sh("cp " + notes() + "/big.bin " + (dir_ / "big.bin").string());
  EXPECT_NE(cp.status, 0) << cp.output;
  EXPECT_THAT(cp.output, HasSubstr("Input/output error"));
}

// The kernel asks a failed read again at once: when the first failed by
// the peer's time-out, the repeat fails without waiting for it again.
TEST_F(PasteMountTest, AReadThatTimedOutIsNotWaitedForTwice) {
  peer_->time_out_reads(&clock_, std::chrono::seconds(60));
  auto cat = sh("cat " + notes() + "/big.bin > /dev/null");
  EXPECT_NE(cat.status, 0);
  EXPECT_THAT(cat.output, HasSubstr("Input/output error"));
  EXPECT_EQ(peer_->read_calls.load(), 1) << "the peer was asked the failed read again";
}

// The mount goes at once whatever programs do with its files: a read that
// never answers fails, and a program keeping a file open holds nothing up.
// Leaks of the paste code show here: this program's tests overlook none.
TEST_F(PasteMountTest, ItGoesAtOnceWhileFilesAreReadOrHeld) {
  peer_->hang_reads(true);
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  // The last command's status, into a file that appears whole.
  auto status_to = [&](const std::string& name) {
    return "echo $? > " + (out / name).string() + ".part; mv " + (out / name).string() + ".part " + (out / name).string();
  };
  // A holder with a file open, which reads it once told to, and a reader
  // parked in a read; each reports how it ended.
  const std::string script =
      "exec 3< " + notes() + "/sub/deep.txt; echo open > " + (out / "held").string() + "; " +
      "i=0; until [ -e " + (out / "go").string() + " ] || [ $i -ge 6000 ]; do sleep 0.01; i=$((i+1)); done; " +
      "cat <&3 > /dev/null 2> " + (out / "held-err").string() + "; " + status_to("held-status");
  ASSERT_EQ(sh("(" + script + ") > /dev/null 2>&1 &").status, 0);
  for (int i = 0; i < 3000 && !fs::exists(out / "held"); ++i) usleep(10'000);
  ASSERT_TRUE(fs::exists(out / "held"));
  ASSERT_EQ(sh("(cat " + notes() + "/big.bin > /dev/null 2> " + (out / "read-err").string() + "; " +
               status_to("read-status") + ") > /dev/null 2>&1 &")
                .status,
            0);
  for (int i = 0; i < 3000 && peer_->read_calls.load() == 0; ++i) usleep(10'000);
  ASSERT_GE(peer_->read_calls.load(), 1);

  mount_.reset();
  EXPECT_FALSE(fuse::is_mounted(point_));
  EXPECT_FALSE(fs::exists(point_));
  EXPECT_GE(peer_->closes.load(), 1);
  // Each program's status once it has written it.
  auto status_of = [&](const char* name) {
    for (int i = 0; i < 3000 && !fs::exists(out / name); ++i) usleep(10'000);
    std::ifstream in(out / name);
    int status = -1;
    in >> status;
    return status;
  };
  const int read_status = status_of("read-status");
  EXPECT_GT(read_status, 0) << "the parked read got bytes, or never ended";
  std::ofstream(out / "go").close();
  const int held_status = status_of("held-status");
  EXPECT_GT(held_status, 0) << "the held file was still read after the folder went, or the holder never ended";
}

TEST_F(PasteMountTest, NothingCanBeWrittenOrMade) {
  const std::string file = notes() + "/a:b.txt";
  for (const std::string& command :
       {"touch " + file, "rm -f " + file, "echo x > " + file, "echo x >> " + file, "touch " + notes() + "/new",
        "mkdir " + notes() + "/new", "mv " + file + " " + notes() + "/moved", "chmod 600 " + file}) {
    auto ran = sh(command);
    EXPECT_NE(ran.status, 0) << command;
    EXPECT_THAT(ran.output, HasSubstr("Read-only file system")) << command;
  }
  EXPECT_EQ(sh("cat " + file).output, "colon\n");
}

TEST(PasteMountLeftovers, TheMountOfAProcessThatDiedIsClearedAtTheNextMount) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse can't be used here: " << std::strerror(errno);
  char dir[] = "/tmp/paste-mount-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const fs::path folder = dir;
  // A copy that mounts and is killed, leaving its mount behind.
  const pid_t child = fork();
  if (child == 0) {
    auto mounted = fuse::PasteMount::mount(std::make_shared<PasteTree>(), {folder});
    if (!mounted) _exit(2);
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const fs::path left = folder / ("pasted-" + std::to_string(child));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "FUSE can't mount here";
  EXPECT_TRUE(fuse::is_mounted(left));
  // Another copy's live mount stays.
  fs::create_directories(folder / ("pasted-" + std::to_string(getppid())));

  auto mounted = fuse::PasteMount::mount(std::make_shared<PasteTree>(), {folder});
  ASSERT_TRUE(mounted) << mounted.error().chain_text();
  EXPECT_FALSE(fuse::is_mounted(left));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(folder / ("pasted-" + std::to_string(getppid()))));
  mounted->reset();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quillet::clipboard

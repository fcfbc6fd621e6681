// A program's Ctrl-C ends its read of a pasted file that never answers. In
// a program of its own: a Ctrl-C racing the reply leaves libfuse a leak of
// its own, which only these tests are told to overlook.
#include "quillet/platform/linux/fuse/paste_mount.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "quillet/app/clipboard/paste_tree.hpp"
#include "quillet/app/clipboard/testing/fake_peer_files.hpp"

namespace quillet::clipboard {
namespace {

namespace fs = std::filesystem;
using testing::FakePeerFiles;

TEST(PasteMountTest, ACtrlCEndsAReadThatNeverAnswers) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse can't be used here: " << std::strerror(errno);
  char dir[] = "/tmp/paste-ctrl-c-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const fs::path folder = dir;
  auto tree = std::make_shared<PasteTree>();
  auto mounted = fuse::PasteMount::mount(tree, fuse::MountSettings{folder});
  if (!mounted) GTEST_SKIP() << "FUSE can't mount here: " << mounted.error().chain_text();
  auto peer = std::make_shared<FakePeerFiles>(0x1'0000'0001);
  peer->add_file({"notes", "a.txt"}, "never read\n");
  (void)tree->put(peer);
  peer->hang_reads(true);

  // Long enough for cat to reach its read on a loaded machine: a Ctrl-C
  // before it gets there ends it with nothing to interrupt.
  const std::string file = ((*mounted)->point() / "100000001/notes/a.txt").string();
  const int status = std::system(("timeout -s KILL 60 timeout -s INT 5 cat " + file + " > /dev/null 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 124) << status;
  EXPECT_GE(peer->interrupts.load(), 1);
  // Nothing of it stays open.
  for (int i = 0; i < 500 && peer->files_open.load() > 0; ++i) usleep(10'000);
  EXPECT_EQ(peer->files_open.load(), 0);
  mounted->reset();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quillet::clipboard

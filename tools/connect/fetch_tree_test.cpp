// Copying an offer's plan into a folder: a file is named only once whole,
// and every file that fails is told once, by the copy, before it returns.
#include "tools/connect/fetch_tree.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "quillet/app/clipboard/testing/fake_peer_files.hpp"

namespace quillet::tools::connect {
namespace {

namespace fs = std::filesystem;
using clipboard::testing::FakePeerFiles;
using proto::FileError;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Copied {
  FetchTotals totals;
  std::map<std::string, FileError> failed;
  std::vector<std::string> names;  // what the folder holds afterwards
};

// The plan of one folder "d": "whole" (100 bytes), "big" (300,000 bytes,
// its reads failing from 200,000 on when `fail` is set) and "short"
// (listed at 50 bytes, 10 there).
Copied copy_folder(bool fail) {
  auto peer = std::make_shared<FakePeerFiles>();
  peer->add_file({"d", "whole"}, std::string(100, 'w'));
  peer->add_file({"d", "big"}, std::string(300'000, 'b'));
  peer->add_file({"d", "short"}, std::string(10, 's'));
  if (fail) peer->fail_reads_from(200'000);
  FetchPlan plan;
  auto listed = peer->list({"d"}, true);
  for (auto& e : *listed) {
    if (e.path == proto::FilePath{"short"}) e.size = 50;
  }
  plan_item(plan, peer->entries().front(), *listed);

  char dir[] = "/tmp/fetch-tree-XXXXXX";
  EXPECT_TRUE(::mkdtemp(dir));
  const int root = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Copied out;
  out.totals =
      copy_plan(root, plan, *peer, [&](const std::string& name, FetchError e) { out.failed.emplace(name, e.error); });
  ::close(root);
  for (const auto& e : fs::directory_iterator(fs::path(dir) / "d")) out.names.push_back(e.path().filename().string());
  std::ranges::sort(out.names);
  if (std::ranges::find(out.names, "whole") != out.names.end()) {
    EXPECT_EQ(read_file(fs::path(dir) / "d" / "whole"), std::string(100, 'w'));
  }
  fs::remove_all(dir);
  return out;
}

TEST(FetchTree, AFileIsNamedOnlyWholeAndEachFailureIsToldOnce) {
  struct Case {
    const char* name;
    bool fail;
    std::map<std::string, FileError> failed;
    std::vector<std::string> names;
    std::uint64_t files;
  };
  const Case cases[] = {
      // A read that fails is the copy's to tell, as is a file that comes
      // short, while the session runs as after it ended: told before the
      // copy says it is done.
      {"reads fail", true, {{"big", FileError::Io}, {"short", FileError::Changed}}, {"whole"}, 1},
      {"nothing fails but the short file", false, {{"short", FileError::Changed}}, {"big", "whole"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copied = copy_folder(c.fail);
    EXPECT_EQ(copied.failed, c.failed);
    EXPECT_EQ(copied.names, c.names) << "a file that failed left something under its name";
    EXPECT_EQ(copied.totals.files, c.files);
    EXPECT_EQ(copied.totals.failed, c.failed.size());
  }
}

// What the listing says can't be copied (a locked folder, a pipe) and a
// link are each told once and never made; the rest copies.
TEST(FetchTree, WhatCantBeCopiedIsToldAndTheRestCopies) {
  auto peer = std::make_shared<FakePeerFiles>();
  peer->add_file({"p", "readme.txt"}, "read me");
  peer->add_file({"p", "data", "x.bin"}, "xx");
  peer->add_failed({"p", "private"}, proto::FileKind::Dir, FileError::Denied);
  peer->add_failed({"p", "pipe"}, proto::FileKind::File, FileError::Invalid);
  peer->add_link({"p", "link"});
  FetchPlan plan;
  plan_item(plan, peer->entries().front(), *peer->list({"p"}, true));
  char dir[] = "/tmp/fetch-tree-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const int root = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::map<std::string, FileError> failed;
  const auto totals =
      copy_plan(root, plan, *peer, [&](const std::string& name, FetchError e) { failed.emplace(name, e.error); });
  ::close(root);
  EXPECT_EQ(failed, (std::map<std::string, FileError>{
                        {"private", FileError::Denied}, {"pipe", FileError::Invalid}, {"link", FileError::Invalid}}));
  EXPECT_EQ(totals.files, 2u);
  EXPECT_EQ(totals.failed, 3u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(dir) / "p")) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"data", "readme.txt"}));
  EXPECT_EQ(read_file(fs::path(dir) / "p" / "data" / "x.bin"), "xx");
  fs::remove_all(dir);
}

TEST(FetchTree, WhatIsThereAlreadyIsNeverReplaced) {
  auto peer = std::make_shared<FakePeerFiles>();
  peer->add_file({"f"}, "new");
  FetchPlan plan;
  plan_item(plan, peer->entries().front(), {});
  char dir[] = "/tmp/fetch-tree-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  std::ofstream(fs::path(dir) / "f") << "old";
  const int root = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::map<std::string, FetchError> failed;
  const auto totals =
      copy_plan(root, plan, *peer, [&](const std::string& name, FetchError e) { failed.emplace(name, e); });
  ::close(root);
  EXPECT_EQ(totals.files, 0u);
  // Told as a name taken here.
  EXPECT_EQ(failed, (std::map<std::string, FetchError>{{"f", FetchError{FileError::Io, EEXIST}}}));
  EXPECT_EQ(read_file(fs::path(dir) / "f"), "old");
  EXPECT_EQ(peer->opens.load(), 0) << "nothing is read for a name that is taken";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillet::tools::connect

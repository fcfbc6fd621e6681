// The paste tree over an offer held in memory, without a mount: what is
// asked of the peer when, and how long offers stay.
#include "quillet/app/clipboard/paste_tree.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "quillet/app/clipboard/testing/fake_peer_files.hpp"

namespace quillet::clipboard {
namespace {

using testing::FakePeerFiles;
using namespace std::chrono_literals;

std::shared_ptr<FakePeerFiles> notes_offer(std::uint64_t key = 0x1'0000'0001) {
  auto peer = std::make_shared<FakePeerFiles>(key);
  peer->add_file({"notes", "a.txt"}, "a");
  peer->add_file({"notes", "sub", "b.txt"}, "bb");
  peer->add_file({"top.txt"}, "top", 1'700'000'000'123);
  return peer;
}

std::vector<std::string> names(const std::vector<fuse::DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(PasteTree, PlacingAsksNothingAndTheFirstLookInsideListsOnce) {
  PasteTree tree;
  auto peer = notes_offer();
  EXPECT_EQ(tree.put(peer), (std::vector<std::string>{"100000001/notes", "100000001/top.txt"}));

  auto folder = tree.lookup(fuse::kRootInode, "100000001");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(S_ISDIR(folder->attr.st_mode));
  EXPECT_EQ(folder->attr.st_mode & 07777, 0555u);
  EXPECT_EQ(folder->attr.st_uid, getuid());
  auto top = tree.list(folder->inode);
  ASSERT_TRUE(top);
  EXPECT_EQ(names(*top), (std::vector<std::string>{"notes", "top.txt"}));
  const fuse::Node& file = (*top)[1].node;
  EXPECT_EQ(file.attr.st_mode, S_IFREG | 0444u);
  EXPECT_EQ(file.attr.st_size, 3);
  EXPECT_EQ(file.attr.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(file.attr.st_mtim.tv_nsec, 123'000'000);
  // A file without a time shows when it was placed.
  EXPECT_NEAR(static_cast<double>((*top)[0].node.attr.st_mtim.tv_sec), static_cast<double>(std::time(nullptr)), 60);
  // Reading a top-level file needs no listing either.
  auto handle = tree.open(file.inode);
  ASSERT_TRUE(handle);
  std::vector<std::uint8_t> bytes(16);
  std::atomic<bool> interrupted = false;
  EXPECT_EQ(tree.read(*handle, 1, bytes, interrupted).value(), 2u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "op");
  tree.release(*handle);
  EXPECT_EQ(peer->lists.load(), 0);

  // Several first looks at once make one listing.
  peer->hold_lists(true);
  std::atomic<int> started = 0;
  std::vector<std::thread> looks;
  std::vector<std::vector<std::string>> seen(4);
  for (int i = 0; i < 4; ++i) {
    looks.emplace_back([&, i] {
      ++started;
      auto below = tree.list((*top)[0].node.inode);
      if (below) seen[i] = names(*below);
    });
  }
  while (started < 4) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  peer->hold_lists(false);
  for (auto& t : looks) t.join();
  EXPECT_EQ(peer->lists.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, (std::vector<std::string>{"a.txt", "sub"}));
}

TEST(PasteTree, AFailedListingFailsTheLookAndKeepsTopLevelFiles) {
  PasteTree tree;
  auto peer = notes_offer();
  peer->fail_lists(proto::FileError::Denied);
  tree.put(peer);
  auto folder = tree.lookup(fuse::kRootInode, "100000001");
  auto notes = tree.lookup(folder->inode, "notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(tree.list(notes->inode).error(), EACCES);
  EXPECT_EQ(tree.lookup(notes->inode, "a.txt").error(), EACCES);
  EXPECT_TRUE(tree.lookup(folder->inode, "top.txt"));
}

// What can't be pasted is there and fails when looked into or opened, with
// why; the rest of its folder pastes.
TEST(PasteTree, WhatCantBePastedFailsAloneAndSaysWhy) {
  PasteTree tree;
  auto peer = notes_offer();
  peer->add_failed({"notes", "locked"}, proto::FileKind::Dir, proto::FileError::Denied);
  peer->add_failed({"notes", "pipe"}, proto::FileKind::File, proto::FileError::Invalid);
  peer->add_link({"notes", "link"});
  tree.put(peer);
  auto folder = tree.lookup(fuse::kRootInode, "100000001");
  auto notes = tree.lookup(folder->inode, "notes");
  ASSERT_TRUE(notes);
  auto listed = tree.list(notes->inode);
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a.txt", "link", "locked", "pipe", "sub"}));
  auto locked = tree.lookup(notes->inode, "locked");
  ASSERT_TRUE(locked);
  EXPECT_TRUE(S_ISDIR(locked->attr.st_mode));
  EXPECT_EQ(tree.list(locked->inode).error(), EACCES);
  EXPECT_EQ(tree.lookup(locked->inode, "x").error(), EACCES);
  for (const char* name : {"pipe", "link"}) {
    auto item = tree.lookup(notes->inode, name);
    ASSERT_TRUE(item) << name;
    EXPECT_EQ(tree.open(item->inode).error(), EOPNOTSUPP) << name;
  }
  auto a = tree.lookup(notes->inode, "a.txt");
  ASSERT_TRUE(a);
  auto handle = tree.open(a->inode);
  ASSERT_TRUE(handle);
  tree.release(*handle);
  auto sub = tree.lookup(notes->inode, "sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(tree.list(sub->inode));
}

TEST(PasteTree, OffersStayWhilePlacedOpenOrAmongTheirSessionsTwoLatest) {
  const std::uint64_t a1 = 0x1'0000'0001, a2 = 0x1'0000'0002, a3 = 0x1'0000'0003, b1 = 0x2'0000'0001;
  PasteTree tree;
  tree.put(notes_offer(a1));
  tree.set_placed(a1);
  tree.put(notes_offer(a2));
  tree.put(notes_offer(b1));
  tree.put(notes_offer(a3));
  // a1 is still placed; another session's put pushes out nothing of a's.
  EXPECT_TRUE(tree.holds(a1) && tree.holds(a2) && tree.holds(a3) && tree.holds(b1));
  tree.set_placed(a3);
  EXPECT_FALSE(tree.holds(a1));
  EXPECT_TRUE(tree.holds(a2));

  // An open file keeps a withdrawn offer until it is let go.
  auto folder = tree.lookup(fuse::kRootInode, "100000002");
  auto file = tree.lookup(folder->inode, "top.txt");
  auto handle = tree.open(file->inode);
  ASSERT_TRUE(handle);
  tree.withdraw(a2);
  EXPECT_TRUE(tree.holds(a2));
  tree.release(*handle);
  EXPECT_FALSE(tree.holds(a2));
  EXPECT_EQ(tree.attributes(file->inode).error(), ENOENT);

  // The placed offer stays when withdrawn until the clipboard lets it go.
  tree.withdraw(a3);
  EXPECT_TRUE(tree.holds(a3));
  tree.set_placed(std::nullopt);
  EXPECT_FALSE(tree.holds(a3));
  EXPECT_TRUE(tree.holds(b1));
}

// A host serves sessions one after another for its whole life: nothing of
// a session stays once its offers are gone, while a session with an offer
// left keeps its two latest puts.
TEST(PasteTree, NothingOfASessionStaysOnceItsOffersAreGone) {
  PasteTree tree;
  for (std::uint64_t session = 1; session <= 40; ++session) {
    const std::uint64_t key = session << 32 | 1;
    tree.put(notes_offer(key));
    tree.withdraw(key);
    ASSERT_FALSE(tree.holds(key));
  }
  EXPECT_EQ(tree.sessions_kept(), 0u);

  const std::uint64_t a1 = 0x50'0000'0001, a2 = 0x50'0000'0002, b1 = 0x51'0000'0001;
  tree.put(notes_offer(a1));
  tree.put(notes_offer(b1));
  tree.set_placed(b1);
  tree.withdraw(b1);
  EXPECT_EQ(tree.sessions_kept(), 2u);
  tree.put(notes_offer(a2));
  EXPECT_TRUE(tree.holds(a1) && tree.holds(a2));
  tree.set_placed(std::nullopt);
  EXPECT_FALSE(tree.holds(b1));
  EXPECT_EQ(tree.sessions_kept(), 1u);
}

// A read that failed only after a peer's time-out is failed again at once
// when a read starts in its range within the while after; elsewhere, later,
// or after a quick failure, the peer is asked again.
TEST(PasteTree, AReadThatFailedByATimeOutFailsAgainAtOnceForAWhile) {
  base::ManualClock clock;
  PasteTree tree(clock);
  auto peer = std::make_shared<FakePeerFiles>();
  peer->add_file({"a.bin"}, std::string(300'000, 'a'));
  peer->add_file({"b.bin"}, std::string(300'000, 'b'));
  tree.put(peer);
  auto inode_of = [&](const std::string& name) {
    return tree.lookup(tree.lookup(fuse::kRootInode, "100000001")->inode, name)->inode;
  };
  const auto a = *tree.open(inode_of("a.bin"));
  const auto b = *tree.open(inode_of("b.bin"));
  std::vector<std::uint8_t> buffer(131'072);
  std::atomic<bool> interrupted = false;
  const auto read = [&](std::uint64_t handle, std::uint64_t offset, std::size_t size = 131'072) {
    const int before = peer->read_calls;
    auto got = tree.read(handle, offset, std::span(buffer).first(size), interrupted);
    return std::pair{got ? 0 : got.error(), peer->read_calls - before > 0};
  };

  peer->time_out_reads(&clock, 60s);
  EXPECT_EQ(read(a, 0), std::pair(EIO, true));
  struct Case {
    const char* what;
    std::uint64_t handle;
    std::uint64_t offset;
    base::Duration later;
    std::pair<int, bool> outcome;  // the errno, and whether the peer was asked
  };
  // In order: each read the peer is asked for times out again.
  const Case cases[] = {
      {"the kernel's repeat, a page of it", a, 0, 0s, {EIO, false}},
      {"a read starting inside the range", a, 126'976, 0s, {EIO, false}},
      {"the range at the end of the while", a, 0, kFailedReadMemory - 1ms, {EIO, false}},
      {"the range once the while is over", a, 0, 1ms, {EIO, true}},
      {"a read past the range", a, 131'072, 0s, {EIO, true}},
      {"the same range of another file", b, 0, 0s, {EIO, true}},
  };
  for (const auto& c : cases) {
    clock.advance(c.later);
    EXPECT_EQ(read(c.handle, c.offset, 4096), c.outcome) << c.what;
  }
  // A quick failure is asked again, and a peer that answers again is read.
  peer->time_out_reads(nullptr);
  clock.advance(kFailedReadMemory);
  peer->fail_reads_from(0);
  EXPECT_EQ(read(a, 0), std::pair(EIO, true));
  EXPECT_EQ(read(a, 0), std::pair(EIO, true));
  peer->fail_reads_from(UINT64_MAX);
  EXPECT_EQ(read(a, 0), std::pair(0, true));
  tree.release(a);
  tree.release(b);
}

}  // namespace
}  // namespace quillet::clipboard

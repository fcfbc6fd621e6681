// The paste list over an offer held in memory: Linux's names, repeats,
// names too long, links, and when the peer is asked again.
#include "quillet/app/clipboard/paste_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillet/app/clipboard/testing/fake_peer_files.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::clipboard {
namespace {

using testing::FakePeerFiles;
using Names = std::vector<std::optional<std::string>>;

proto::FileEntry item(std::string name, proto::FileKind kind = proto::FileKind::File) {
  return proto::FileEntry{{std::move(name)}, kind, 0, {}, {}};
}

std::vector<std::vector<std::string>> local_paths(const PasteEntries& list) {
  std::vector<std::vector<std::string>> paths;
  for (const auto& e : list) paths.push_back(e.local_path);
  return paths;
}

TEST(PasteNames, FollowLinuxRulesInOneFolder) {
  const std::string long255(255, 'n');
  const std::string long254(254, 'x');
  struct Case {
    std::vector<std::string> names;
    Names expected;
  };
  const std::vector<Case> cases{
      // Nothing Linux can hold changes.
      {{"a:b?c.txt", "report. ", "...", "con", "Com1.log", "LPT0", "a\\b"},
       {"a:b?c.txt", "report. ", "...", "con", "Com1.log", "LPT0", "a\\b"}},
      // Bytes decide, not letter case.
      {{"A.txt", "a.txt", "a.TXT"}, {"A.txt", "a.txt", "a.TXT"}},
      // Only exact repeats are numbered, before the last dot that doesn't
      // start the name.
      {{".profile", ".profile", "archive.tar.gz", "archive.tar.gz", "notes", "notes", "notes (2)"},
       {".profile", ".profile (2)", "archive.tar.gz", "archive.tar (2).gz", "notes", "notes (2)", "notes (2) (2)"}},
      // What no folder can hold.
      {{"", ".", "..", "a/b", std::string("n\0l", 3)}, {"_", "_ (2)", "_ (3)", "a_b", "n_l"}},
      // 255 bytes fit, 256 don't, and neither does a number that passes 255.
      {{long255, long255 + "n", long254, long254}, {long255, std::nullopt, long254, std::nullopt}},
  };
  for (const auto& c : cases) {
    std::vector<proto::FileEntry> items;
    for (const auto& n : c.names) items.push_back(item(n));
    EXPECT_EQ(top_paste_names(items), c.expected) << c.names.front();
  }
  EXPECT_EQ(top_paste_names({item("x", proto::FileKind::Link), item("y", static_cast<proto::FileKind>(9)), item("z")}),
            (Names{std::nullopt, std::nullopt, "z"}));
}

TEST(PasteNames, ManyRepeatsOfOneNameStayCheap) {
  std::vector<proto::FileEntry> items(20'000, item("same.txt"));
  const auto names = top_paste_names(items);
  EXPECT_EQ(names[1], "same (2).txt");
  EXPECT_EQ(names.back(), "same (20000).txt");
}

TEST(PasteNames, ExpandFoldersAndLeaveOutWhatCantBePasted) {
  base::testing::LogCapture log;
  auto peer = std::make_shared<FakePeerFiles>();
  const std::string too_long(256, 'l');
  peer->add_file({"notes", "a:b.txt"}, "1", 1000);
  peer->add_file({"notes", "sub", "a:b.txt"}, "22");
  peer->add_link({"notes", "link"});
  peer->add_file({"notes", too_long, "inside.txt"}, "333");
  peer->add_file({"notes", too_long, "deeper", "more.txt"}, "4444");
  peer->add_file({"top.txt"}, "55555");
  peer->add_file({too_long, "x"}, "6");
  peer->add_link({"toplink"});

  PasteList slot;
  auto list = flatten_peer_entries(*peer, slot);
  ASSERT_TRUE(list);
  using P = std::vector<std::string>;
  EXPECT_EQ(local_paths(**list), (std::vector<P>{{"notes"},
                                                 {"notes", "a:b.txt"},
                                                 {"notes", "sub"},
                                                 {"notes", "link"},
                                                 {"notes", "sub", "a:b.txt"},
                                                 {"top.txt"}}));
  const PasteEntry& nested = (**list)[4];
  EXPECT_EQ(nested.peer_path, (proto::FilePath{"notes", "sub", "a:b.txt"}));
  EXPECT_EQ(nested.size, 2u);
  EXPECT_EQ((**list)[1].mtime, 1000u);
  // The link inside is a file that can't be pasted, never left out unsaid.
  const PasteEntry& link = (**list)[3];
  EXPECT_EQ(link.kind, proto::FileKind::File);
  EXPECT_EQ(link.error, proto::FileError::Invalid);
  // The long folder with its 3 entries, the long top folder with its file,
  // and the top-level link, which isn't listed.
  EXPECT_EQ(peer->lists.load(), 2);
  EXPECT_THAT(log.lines_with("some of the peer's files can't be pasted here (paths too long, links offered at the top)"),
              ::testing::ElementsAre(::testing::HasSubstr("skipped=7")));

  // Built once: later looks ask nothing.
  ASSERT_TRUE(flatten_peer_entries(*peer, slot));
  EXPECT_EQ(peer->lists.load(), 2);
}

// A folder that can't be listed, at the top or below, fails alone, kept
// with its error; a busy peer is asked again.
TEST(PasteNames, AFolderThatCantBeListedFailsAloneButABusyPeerIsAskedAgain) {
  auto peer = std::make_shared<FakePeerFiles>();
  peer->add_file({"dir", "f"}, "x");
  peer->add_failed({"dir", "locked"}, proto::FileKind::Dir, proto::FileError::Denied);
  peer->add_file({"other", "g"}, "y");
  {
    PasteList slot;
    auto list = flatten_peer_entries(*peer, slot);
    ASSERT_TRUE(list);
    using P = std::vector<std::string>;
    EXPECT_EQ(local_paths(**list), (std::vector<P>{{"dir"}, {"dir", "f"}, {"dir", "locked"}, {"other"}, {"other", "g"}}));
    EXPECT_EQ((**list)[2].kind, proto::FileKind::Dir);
    EXPECT_EQ((**list)[2].error, proto::FileError::Denied);
  }
  {
    PasteList slot;
    peer->fail_lists(proto::FileError::Denied);
    auto list = flatten_peer_entries(*peer, slot);
    ASSERT_TRUE(list);
    EXPECT_EQ((**list).size(), 2u);
    EXPECT_EQ((**list)[0].error, proto::FileError::Denied);
    peer->fail_lists(std::nullopt);
    EXPECT_EQ(flatten_peer_entries(*peer, slot).value(), *list);
    EXPECT_EQ(peer->lists.load(), 4);
  }
  PasteList slot;
  peer->fail_lists(proto::FileError::Busy);
  EXPECT_EQ(flatten_peer_entries(*peer, slot).error(), proto::FileError::Busy);
  peer->fail_lists(std::nullopt);
  auto list = flatten_peer_entries(*peer, slot);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)->size(), 5u);
  EXPECT_EQ(peer->lists.load(), 7);
}

}  // namespace
}  // namespace quillet::clipboard

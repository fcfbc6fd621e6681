// The clipboard layer on an Xvfb of the test's own, against owners and
// readers that are other X clients: the test's own peer, and xclip.
#include "quillet/platform/linux/x11/selection_clipboard.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/x11/clipboard_lists.hpp"
#include "quillet/platform/linux/x11/testing/selection_peer.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::OwnOptions;
using testing::SelectionOwner;
using Paths = std::vector<std::string>;

// sequence_after returns as soon as the counter moves, so only a failing wait there takes the full
// 30 s.
constexpr auto kPeerWait = 30s;

// Exactly as long as the limit, so it must still read whole. The alphabet doesn't divide a 64 KiB
// chunk evenly (65536 = 26 * 2520 + 16), so each chunk starts 16 letters further on, and a lost
// chunk or two swapped neighbours fail the comparison.
std::string big_text() {
  std::string s;
  s.reserve(clipboard::kClipboardTextLimit);
  for (std::size_t i = 0; s.size() < clipboard::kClipboardTextLimit; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

class SelectionClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = testing::Xvfb::start("640x480x24");
    // gtest evaluates the streamed part only when the check fails, so error() isn't called on a
    // good result.
    ASSERT_TRUE(x) << x.error().chain_text();
    xvfb_ = std::move(*x);
    // The bounds are passed once, here: a test that wants others must change bounds_ and then make
    // clip_ again.
    clip_ = std::make_unique<SelectionClipboard>(xvfb_->display_name(), bounds_);
  }

  // The counter once it moved past `from`, waited for a while.
  std::uint32_t sequence_after(std::uint32_t from) {
    const auto give_up = std::chrono::steady_clock::now() + kPeerWait;
    while (clip_->sequence() == from && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    // After a timeout this is normally still `from`, so callers detect failure by comparing the
    // two.
    return clip_->sequence();
  }
  std::unique_ptr<SelectionOwner> own(OwnOptions options) {
    // Read before the owner starts: its notice can arrive before start() returns, and a later
    // reading would already include it, leaving sequence_after to wait in vain.
    const auto before = clip_->sequence();
    auto owner = SelectionOwner::start(xvfb_->display_name(), std::move(options));
    EXPECT_TRUE(owner) << owner.error().chain_text();
    EXPECT_NE(sequence_after(before), before);
    return owner ? std::move(*owner) : nullptr;
  }
  // Empty both when the read failed and when it gave no content; only the failure also fails the
  // test. Callers check the result before using it.
  std::optional<testing::Converted> peer_read(const std::string& target) {
    auto read = testing::read_selection(xvfb_->display_name(), target, kPeerWait);
    EXPECT_TRUE(read) << read.error().chain_text();
    return read ? *read : std::nullopt;
  }
  // A shell runs this, so `args` may hold redirections and must come already quoted where needed.
  // The result is 0 only when xclip itself succeeded; `timeout` makes a hung one count as a
  // failure after 60 s.
  int xclip(const std::string& args) {
    return std::system(("DISPLAY=" + xvfb_->display_name() + " timeout 60 xclip -selection clipboard " + args).c_str());
  }

  SelectionBounds bounds_;
  std::unique_ptr<testing::Xvfb> xvfb_;
  // Declared last and so destroyed first, while the server it talks to is still running.
  std::unique_ptr<SelectionClipboard> clip_;
};

TEST_F(SelectionClipboardTest, TextCrossesBothWays) {
  for (const std::string& text : {std::string("plain ascii"), std::string("héllo 中文 😀"), big_text()}) {
    SCOPED_TRACE(text.substr(0, 20));
    OwnOptions options = testing::text_targets(text);
    // Makes the 1 MiB text cross in 16 chunks. In the other direction the default 256 KiB
    // threshold sends the same text out by INCR.
    options.incr_chunk = 64 * 1024;
    auto owner = own(options);
    EXPECT_EQ(clip_->read_text().value(), text);

    ASSERT_TRUE(clip_->write_text(text));
    auto back = peer_read("UTF8_STRING");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, "UTF8_STRING");
    EXPECT_EQ(back->bytes, text);
    // Our own content reads back through the same loop.
    EXPECT_EQ(clip_->read_text().value(), text);
  }
}

TEST_F(SelectionClipboardTest, XclipReadsAndWritesTheLargeCase) {
  const std::string text = big_text();
  const std::string dir = ::testing::TempDir();
  ASSERT_TRUE(clip_->write_text(text));
  ASSERT_EQ(xclip("-o -t UTF8_STRING > " + dir + "/from_layer"), 0);
  std::string got;
  {
    std::FILE* f = std::fopen((dir + "/from_layer").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
    std::fclose(f);
  }
  EXPECT_EQ(got, text);

  {
    std::FILE* f = std::fopen((dir + "/to_layer").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The text moved on by one letter with '!' at its end: the same length as what the clipboard
    // wrote earlier, but different content, so a stale read can't pass.
    std::fwrite(text.data() + 1, 1, text.size() - 1, f);
    std::fputc('!', f);
    std::fclose(f);
  }
  const auto before = clip_->sequence();
  // xclip stays behind serving the selection until another client takes it.
  ASSERT_EQ(xclip("-i < " + dir + "/to_layer"), 0);
  ASSERT_NE(sequence_after(before), before);
  EXPECT_EQ(clip_->read_text().value(), text.substr(1) + "!");
}

TEST_F(SelectionClipboardTest, TextFormsAndWhatReadsAsNothing) {
  struct Case {
    const char* what;
    OwnOptions options;
    std::string expected;
  };
  OwnOptions latin1;
  // 0xE9 is é in Latin-1, the encoding of STRING. The read must convert it to UTF-8, where it
  // takes two bytes (C3 A9).
  latin1.targets["STRING"] = {"STRING", "h\xe9llo"};
  OwnOptions plain;
  plain.targets["text/plain;charset=utf-8"] = {"text/plain;charset=utf-8", "plain form"};
  OwnOptions not_utf8;
  // Text that is there but can't be used reads as a successful empty string; an owner with no text
  // form gives ContentNotAvailable instead.
  not_utf8.targets["UTF8_STRING"] = {"UTF8_STRING", "bad \xff"};
  OwnOptions too_big = testing::text_targets(std::string(clipboard::kClipboardTextLimit + 1, 'x'));
  OwnOptions too_big_incr = too_big;
  // 1,048,577 bytes make 11 chunks. The first ten hold 1,000,000 bytes, still under the limit, so
  // it is crossed only in the last one.
  too_big_incr.incr_chunk = 100'000;
  // An INCR claim is never believed: 4 GiB claimed, a little over 1 MiB sent.
  OwnOptions claims_4gib = too_big_incr;
  claims_4gib.claimed_size = 0xFFFFFFFFu;
  OwnOptions files_only = testing::file_targets({"/tmp/x"});
  const Case cases[] = {
      {"STRING only", latin1, "héllo"},
      {"text/plain only", plain, "plain form"},
      {"not UTF-8", not_utf8, ""},
      {"over the limit", too_big, ""},
      {"over the limit by INCR", too_big_incr, ""},
      {"a 4 GiB claim", claims_4gib, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto owner = own(c.options);
    EXPECT_EQ(clip_->read_text().value(), c.expected);
  }
  auto owner = own(files_only);
  auto none = clip_->read_text();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().has<clipboard::ContentNotAvailable>());
  owner.reset();
  // No owner at all reads as nothing too.
  auto no_owner = clip_->read_text();
  ASSERT_FALSE(no_owner);
  EXPECT_TRUE(no_owner.error().has<clipboard::ContentNotAvailable>());
}

TEST_F(SelectionClipboardTest, TheCounterFollowsEveryOwnerChange) {
  const auto start = clip_->sequence();
  auto owner = own(testing::text_targets("a"));
  const auto after_owner = clip_->sequence();
  EXPECT_NE(after_owner, start);
  // This leaves the selection with no owner at all, which must move the counter just as a new
  // owner does.
  owner->exit();
  const auto after_exit = sequence_after(after_owner);
  EXPECT_NE(after_exit, after_owner);
  ASSERT_TRUE(clip_->write_text("ours"));
  EXPECT_NE(sequence_after(after_exit), after_exit);
}

TEST_F(SelectionClipboardTest, FileListsKeepOnlyLocalAbsolutePaths) {
  OwnOptions uri_list;
  uri_list.targets["text/uri-list"] = {
      "text/uri-list",
      "# copied\r\nfile:///tmp/a%20b\r\nfile://elsewhere/tmp/c\r\nhttp://host/d\r\nrelative/e\r\nfile:///tmp/f\r\n"};
  {
    auto owner = own(uri_list);
    // Two entries survive, the first with its %20 decoded. The comment, the URI naming another
    // host, the http link and the relative path are dropped without failing the read.
    EXPECT_EQ(clip_->read_copied_paths().value(), (std::optional<Paths>{{"/tmp/a b", "/tmp/f"}}));
  }
  {
    auto owner = own(testing::file_targets({"/home/u/中文 x", "/tmp/y"}));
    EXPECT_EQ(clip_->read_copied_paths().value(), (std::optional<Paths>{{"/home/u/中文 x", "/tmp/y"}}));
    EXPECT_EQ(clip_->has_private_target().value(), false);
  }
  auto owner = own(testing::text_targets("just text"));
  // Missing files are a successful empty optional here, unlike missing text in read_text, which is
  // an error.
  EXPECT_EQ(clip_->read_copied_paths().value(), std::nullopt);
}

TEST_F(SelectionClipboardTest, OurFileOfferReadsBackInBothFormsWithTheMarker) {
  const Paths paths{"/tmp/with space", "/tmp/中文"};
  ASSERT_TRUE(clip_->offer_file_list(paths, true));
  auto gnome = peer_read("x-special/gnome-copied-files");
  ASSERT_TRUE(gnome);
  EXPECT_EQ(read_gnome_copied_files(gnome->bytes, ""), paths);
  auto uris = peer_read("text/uri-list");
  ASSERT_TRUE(uris);
  EXPECT_EQ(read_uri_list(uris->bytes, ""), paths);
  auto marker = peer_read(clipboard::kPrivateTarget);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->type, "CARDINAL");
  ASSERT_EQ(marker->bytes.size(), 4u);
  // The marker's value is the offering process's id as four little-endian bytes; clip_ lives in
  // the test's own process, hence getpid().
  EXPECT_EQ(base::load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(marker->bytes.data())),
            static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(clip_->has_private_target().value(), true);
  EXPECT_EQ(clip_->read_copied_paths().value(), std::optional<Paths>(paths));

  // Without the marker, and given up when unchanged since.
  const auto before = clip_->sequence();
  ASSERT_TRUE(clip_->offer_file_list(paths, false));
  // The new offer replaces the earlier one whole, so the old marker must not linger.
  EXPECT_EQ(clip_->has_private_target().value(), false);
  const auto seq = sequence_after(before);
  // An outdated number must leave the offer standing; only the current one, below, gives the
  // selection up.
  clip_->release_if_unchanged(seq - 1);
  EXPECT_TRUE(clip_->read_copied_paths().value());
  clip_->release_if_unchanged(seq);
  EXPECT_FALSE(clip_->read_text());
}

TEST_F(SelectionClipboardTest, ASilentOwnerFailsAfterTheBoundWhileOtherReadsGoOn) {
  clip_.reset();
  bounds_.answer = 3s;
  bounds_.chunk = 3s;
  clip_ = std::make_unique<SelectionClipboard>(xvfb_->display_name(), bounds_);
  OwnOptions silent = testing::text_targets("never");
  silent.never_answer = true;
  auto owner = own(silent);
  // read_text blocks its caller, so the stuck read gets its own thread. Waiting for the owner's
  // first request proves the read has reached the owner before the clipboard's content changes.
  auto stuck = std::async(std::launch::async, [&] { return clip_->read_text(); });
  while (owner->requests() == 0) std::this_thread::sleep_for(5ms);
  // Our own content answers while the silent owner's read waits.
  ASSERT_TRUE(clip_->write_text("meanwhile"));
  EXPECT_EQ(clip_->read_text().value(), "meanwhile");
  // The first read must still be pending: our write neither completes nor cancels it. This holds
  // only while the steps since its request take less than the 3 s bound.
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout);
  auto failed = stuck.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the clipboard's owner didn't answer in 3 s");
}

TEST_F(SelectionClipboardTest, AnOwnerDyingMidTransferGivesNothing) {
  OwnOptions dying = testing::text_targets(big_text());
  dying.incr_chunk = 64 * 1024;
  // Three chunks of 64 KiB are 192 KiB of the 1 MiB promised.
  dying.chunks_then_stop = 3;
  auto owner = own(dying);
  auto read = clip_->read_text();
  // An error and an empty text are both accepted; the partial text passed off as the whole is not.
  EXPECT_FALSE(read && !read->empty());
  // The clipboard goes on working.
  auto next = own(testing::text_targets("after"));
  EXPECT_EQ(clip_->read_text().value(), "after");
}

TEST_F(SelectionClipboardTest, ALostServerIsToldOnceAndFailsEachOperation) {
  base::testing::LogCapture log;
  // Proves the connection worked before the server is killed, so the failures below come from the
  // loss.
  ASSERT_TRUE(clip_->write_text("before"));
  xvfb_->kill_server();
  EXPECT_FALSE(clip_->read_text());
  EXPECT_FALSE(clip_->write_text("after"));
  EXPECT_FALSE(clip_->read_copied_paths());
  // Three operations failed, yet only the first may warn, since all belong to one loss.
  EXPECT_EQ(log.lines_with("can't reach the clipboard").size(), 1u);
}

}  // namespace
}  // namespace quillet::platform::x11

// The clipboard files thread with the X11 layer on an Xvfb of the test's
// own, read by another X client, with a FUSE folder in a temporary folder
// (the mounting tests are skipped where FUSE can't be used).
#include "quillet/app/clipboard/clip_files.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillet/app/clipboard/offer_placement.hpp"
#include "quillet/app/clipboard/testing/fake_peer_files.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/fuse/paste_mount.hpp"
#include "quillet/platform/linux/x11/clipboard_lists.hpp"
#include "quillet/platform/linux/x11/selection_clipboard.hpp"
#include "quillet/platform/linux/x11/testing/selection_peer.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::clipboard {
namespace {

namespace fs = std::filesystem;
namespace x11 = platform::x11;
using namespace std::chrono_literals;
using testing::FakePeerFiles;

// An upper bound for X11 reads and for the counter to move, not a fixed delay.
constexpr auto kPeerWait = 30s;

// Reports each message as sent and discards it.
struct NullSink final : link::files::FileMsgSink {
  bool try_send(proto::FileMsg) override { return true; }
  void detach() override {}
};

// Gives each test an X server and a folder of its own. files_ stays empty until start(), so that a
// test can choose the device or skip first.
class ClipFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = x11::testing::Xvfb::start("640x480x24");
    ASSERT_TRUE(x) << x.error().chain_text();
    xvfb_ = std::move(*x);
    clip_ = std::make_shared<x11::SelectionClipboard>(xvfb_->display_name());
    // A writable array, because mkdtemp replaces the X's in place. dir_ is set only once that
    // succeeds, so TearDown has nothing to check or remove after an early failure.
    char dir[] = "/tmp/clip-files-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    dir_ = dir;
  }
  void TearDown() override {
    // Destroying the object joins its thread and unmounts. This must come before the check below,
    // and before remove_all, which would otherwise walk into a live mount.
    files_.reset();
    if (!dir_.empty()) {
      EXPECT_FALSE(platform::fuse::is_mounted(platform::fuse::mount_point(dir_)));
      fs::remove_all(dir_);
    }
  }

  void start(fs::path device = "/dev/fuse") {
    files_ = std::make_unique<ClipFiles>(ClipFilesSettings{clip_, dir_, std::move(device)});
  }
  // Starts the thread when a mount can be made here.
  bool mountable() {
    // A cheap first check. Access to the device doesn't prove that mounting is allowed, so a trial
    // mount of an empty tree follows, in a subfolder apart from the one the test itself will use.
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "/dev/fuse can't be used";
      return false;
    }
    fs::create_directories(dir_ / "probe");
    auto probe = platform::fuse::PasteMount::mount(std::make_shared<PasteTree>(), {dir_ / "probe"});
    if (!probe) {
      reason_ = probe.error().chain_text();
      return false;
    }
    // The trial mount is taken down before the real thread starts.
    probe->reset();
    start();
    return true;
  }
  // Empty when the read worked but the target had nothing to give. A failed read also returns
  // empty, but records a test failure, so it can't pass for an empty clipboard.
  std::optional<x11::testing::Converted> peer_read(const std::string& target) {
    auto read = x11::testing::read_selection(xvfb_->display_name(), target, kPeerWait);
    EXPECT_TRUE(read) << read.error().chain_text();
    return read ? *read : std::nullopt;
  }
  std::vector<std::string> peer_paths() {
    auto uris = peer_read("text/uri-list");
    return uris ? x11::read_uri_list(uris->bytes, "") : std::vector<std::string>{};
  }
  // Two top-level items, the folder "notes" and the file "top.txt", so a placed offer yields two
  // paths. Only the text differs between offers, which lets a read of "a:b.txt" tell whose files
  // are served.
  static std::shared_ptr<FakePeerFiles> offer(std::uint64_t key, const std::string& text) {
    auto peer = std::make_shared<FakePeerFiles>(key);
    peer->add_file({"notes", "a:b.txt"}, text);
    peer->add_file({"top.txt"}, "top");
    return peer;
  }
  std::string point() { return platform::fuse::mount_point(dir_).string(); }

  std::unique_ptr<x11::testing::Xvfb> xvfb_;
  std::shared_ptr<x11::SelectionClipboard> clip_;
  fs::path dir_;
  std::string reason_;
  std::unique_ptr<ClipFiles> files_;
};

TEST_F(ClipFilesTest, TheLatestPutIsPlacedAndOnlyItsWithdrawTakesItOff) {
  if (!mountable()) GTEST_SKIP() << "FUSE can't mount here: " << reason_;
  const std::uint64_t k1 = 0x5'0000'0001, k2 = 0x5'0000'0002;
  auto first = offer(k1, "first");
  auto second = offer(k2, "second");
  files_->post(PutFiles{first});
  files_->post(PutFiles{second});
  // Returns only when both puts are handled, so it can't report the first one by chance.
  auto placed = files_->placed();
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->key, k2);
  EXPECT_EQ(first->readies.load(), 1);
  EXPECT_EQ(second->readies.load(), 1);
  EXPECT_EQ(first->lists.load() + second->lists.load(), 0);

  // The folder is the key in hexadecimal: 0x5'0000'0002 becomes 500000002. Only the top-level
  // items are listed, not "a:b.txt" inside "notes".
  const std::vector<std::string> paths{point() + "/500000002/notes", point() + "/500000002/top.txt"};
  EXPECT_EQ(peer_paths(), paths);
  auto gnome = peer_read("x-special/gnome-copied-files");
  ASSERT_TRUE(gnome);
  EXPECT_EQ(x11::read_gnome_copied_files(gnome->bytes, ""), paths);
  EXPECT_TRUE(gnome->bytes.starts_with("copy\n"));
  EXPECT_TRUE(peer_read(kPrivateTarget));
  // Read through the FUSE mount, so this covers the served content as well as the offered path.
  std::ifstream pasted(paths[0] + "/a:b.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(pasted), {}), "second");

  // The second put has replaced the first in placed_, so this withdraw finds another key there and
  // must leave the clipboard as it is.
  files_->post(WithdrawFiles{k1});
  EXPECT_EQ(files_->placed()->key, k2);
  EXPECT_EQ(peer_paths(), paths);
  files_->post(WithdrawFiles{k2});
  EXPECT_FALSE(files_->placed());
  EXPECT_FALSE(peer_read("text/uri-list"));
}

TEST_F(ClipFilesTest, AWithdrawLeavesWhatAnotherProgramCopiedSince) {
  if (!mountable()) GTEST_SKIP() << "FUSE can't mount here: " << reason_;
  files_->post(PutFiles{offer(0x5'0000'0001, "x")});
  ASSERT_TRUE(files_->placed());
  // Taken before the other program copies, so that the loop below can see the counter move.
  const auto before = clip_->sequence();
  auto owner = x11::testing::SelectionOwner::start(xvfb_->display_name(), x11::testing::text_targets("mine"));
  ASSERT_TRUE(owner);
  // The withdraw depends on clip_ having noticed the new owner; posted too early, it could still
  // find the counter unchanged.
  for (auto until = std::chrono::steady_clock::now() + kPeerWait;
       clip_->sequence() == before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  files_->post(WithdrawFiles{0x5'0000'0001});
  // placed_ is emptied even though the clipboard is left alone: the handler clears it before it
  // asks for the release.
  EXPECT_FALSE(files_->placed());
  auto text = peer_read("UTF8_STRING");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->bytes, "mine");
  EXPECT_FALSE((*owner)->lost());
}

// A session's handle over the thread: what it places isn't read back as a
// copy of ours, and without FUSE the peer still hears ready and text still
// crosses.
class PlacementTest : public ClipFilesTest {
 protected:
  // Needs files_ started before anything is posted, since the lambda uses it at call time.
  // Instance 9 is the first half of the keys the tests expect, and every offer resolves to the one
  // fake peer given here.
  void make_session(std::shared_ptr<FakePeerFiles> peer) {
    link::files::FilesParts parts;
    parts.runtime = io_.get_executor();
    parts.blocking = io_.get_executor();
    parts.sink = std::make_shared<NullSink>();
    parts.instance = 9;
    session_ = link::files::Files::create(std::move(parts));
    ClipboardDeps deps{clip_, &base::system_clock(), [](std::function<void()> job) { job(); },
                       [this](FilesItem item) { files_->post(std::move(item)); },
                       [peer](const link::files::PeerOffer&) { return peer; }};
    handle_ = std::make_unique<ClipboardHandle>(std::make_shared<ClipboardSystem>(deps));
  }
  // What the watcher reports once the counter has stood still a while.
  std::optional<ClipboardContent> settle() {
    // Polls 40 times, 10 ms apart, so for at least 400 ms, and keeps the last change reported.
    // Empty means that the watcher reported nothing in all that time.
    std::optional<ClipboardContent> seen;
    for (int i = 0; i < 40; ++i) {
      if (auto change = watch_clipboard(*handle_)) seen = change;
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }
  void TearDown() override {
    // The handle goes first, because its dependencies post to files_, which the base TearDown
    // destroys. session_ is null when the test was skipped before make_session.
    handle_.reset();
    if (session_) session_->close();
    ClipFilesTest::TearDown();
  }

  boost::asio::io_context io_;
  std::shared_ptr<link::files::Files> session_;
  std::unique_ptr<ClipboardHandle> handle_;
};

TEST_F(PlacementTest, PlacedFilesArentOfferedBackAndGoWithTheSession) {
  if (!mountable()) GTEST_SKIP() << "FUSE can't mount here: " << reason_;
  const std::uint32_t clip = 3;
  auto peer = offer(offer_key(9, clip), "x");
  make_session(peer);
  // Another program's copy is reported, ours isn't.
  auto owner = x11::testing::SelectionOwner::start(xvfb_->display_name(), x11::testing::file_targets({"/tmp/mine"}));
  ASSERT_TRUE(owner);
  // Shows that the watcher does report a foreign copy; without it, the empty result after our own
  // placement would prove little.
  auto copied = settle();
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied->files(), std::vector<std::string>{"/tmp/mine"});

  put_files_on_clipboard(*handle_, link::files::PeerOffer{session_, nullptr, clip});
  ASSERT_TRUE(files_->placed());
  EXPECT_EQ(files_->placed()->key, offer_key(9, clip));
  EXPECT_EQ(settle(), std::nullopt);
  EXPECT_EQ(peer->readies.load(), 1);

  withdraw_clipboard_offer(*handle_);
  EXPECT_FALSE(files_->placed());
  EXPECT_FALSE(peer_read("text/uri-list"));
}

TEST_F(PlacementTest, WithoutFuseTheFailureIsClearAndTheRestGoesOn) {
  base::testing::LogCapture log;
  // A device that doesn't exist makes the mount fail on any machine, so this test needs no
  // mountable() check.
  start("/nonexistent/fuse");
  auto peer = offer(offer_key(9, 1), "x");
  make_session(peer);
  put_files_on_clipboard(*handle_, link::files::PeerOffer{session_, nullptr, 1});
  // The second put tries the mount again and fails again. Each put still calls ready, giving 2,
  // while the warning is logged once. That flag lasts for the whole process, so the count of 1
  // needs this to be the first failed mount in it.
  put_files_on_clipboard(*handle_, link::files::PeerOffer{session_, nullptr, 1});
  EXPECT_FALSE(files_->placed());
  EXPECT_EQ(peer->readies.load(), 2);
  const auto warned = log.lines_with("can't paste the peer's files here");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], ::testing::HasSubstr("/nonexistent/fuse"));
  EXPECT_THAT(warned[0], ::testing::HasSubstr("install the fuse3 package"));

  apply_controller_clipboard_text(*handle_, "text still crosses");
  auto text = peer_read("UTF8_STRING");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->bytes, "text still crosses");
}

}  // namespace
}  // namespace quillet::clipboard

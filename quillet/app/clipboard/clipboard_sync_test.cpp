// Clipboard sync over a clipboard of the test's own: its change counter,
// content, failures and hangs are set by the test, reads and writes run when
// the test runs them, and time is the manual clock's.
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillet/app/clipboard/clipboard_handle.hpp"
#include "quillet/app/clipboard/clipboard_hash.hpp"
#include "quillet/app/clipboard/testing/fake_clipboard.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::clipboard {
namespace {

using namespace std::chrono_literals;
using Files = ClipboardContent::Files;
using testing::FakeClipboard;

class ClipboardSyncTest : public ::testing::Test {
 protected:
  ClipboardSyncTest() {
    deps_.facility = fake_;
    deps_.clock = &clock_;
    deps_.spawn = [this](std::function<void()> job) { jobs_.push_back(std::move(job)); };
    system_ = std::make_shared<ClipboardSystem>(deps_);
  }

  // Runs the oldest waiting job to its end on a thread of its own, moving
  // the clock through its pauses.
  void run_job() {
    ASSERT_FALSE(jobs_.empty());
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    std::atomic<bool> done = false;
    std::thread worker([&] {
      job();
      done = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < give_up) {
      if (clock_.sleepers() > 0) {
        clock_.advance(40ms);
      } else {
        std::this_thread::yield();
      }
    }
    worker.join();
  }
  void run_jobs() {
    while (!jobs_.empty()) run_job();
  }
  // One poll that may start a read, the read, and the poll that reports it.
  std::optional<ClipboardContent> poll_through(ClipboardHandle& h) {
    if (auto now = watch_clipboard(h)) return now;
    run_jobs();
    return watch_clipboard(h);
  }

  base::ManualClock clock_;
  std::shared_ptr<FakeClipboard> fake_ = std::make_shared<FakeClipboard>();
  std::deque<std::function<void()>> jobs_;
  ClipboardDeps deps_;
  std::shared_ptr<ClipboardSystem> system_;
};

std::optional<ClipboardContent> text(std::string t) { return ClipboardContent{std::move(t)}; }

TEST_F(ClipboardSyncTest, EachDistinctChangeIsReportedOnce) {
  fake_->copy(std::string("there before"));
  ClipboardHandle h(system_);
  EXPECT_EQ(poll_through(h), std::nullopt);

  const std::string limit(kClipboardTextLimit, 'x');
  struct Step {
    std::variant<std::monostate, std::string, Files> copied;
    std::optional<ClipboardContent> reported;
  };
  const Step steps[] = {
      {std::string("A"), text("A")},
      {std::string("A"), std::nullopt},  // the same text copied again
      {std::string("B"), text("B")},
      {std::string("A"), text("A")},
      {limit, text(limit)},
      {std::string(kClipboardTextLimit + 1, 'y'), std::nullopt},
      {std::string(), std::nullopt},
      {std::monostate{}, std::nullopt},
      {Files{"/tmp/a b", "/tmp/c"}, ClipboardContent{Files{"/tmp/a b", "/tmp/c"}}},
      {Files{}, std::nullopt},
  };
  for (const auto& step : steps) {
    fake_->copy(step.copied);
    EXPECT_EQ(poll_through(h), step.reported);
  }

  // Nothing new to read when the counter stands still.
  EXPECT_EQ(watch_clipboard(h), std::nullopt);
  EXPECT_TRUE(jobs_.empty());
}

TEST_F(ClipboardSyncTest, ThePeersOwnFilesAreNeverReadBack) {
  ClipboardHandle h(system_);
  fake_->copy(Files{"/run/peer/x"}, true);
  EXPECT_EQ(poll_through(h), std::nullopt);
  // The same text as before the peer's files is a change again.
  fake_->copy(std::string("A"));
  EXPECT_EQ(poll_through(h), text("A"));
}

TEST_F(ClipboardSyncTest, AWrittenTextIsNotEchoedButOtherSessionsReportIt) {
  ClipboardHandle writer(system_);
  ClipboardHandle other(system_);
  apply_controller_clipboard_text(writer, "from the peer");
  // Nothing is read while the write is queued or running.
  EXPECT_TRUE(clipboard_sync_blocked(*system_));
  EXPECT_EQ(watch_clipboard(other), std::nullopt);
  run_jobs();
  EXPECT_FALSE(clipboard_sync_blocked(*system_));
  EXPECT_EQ(fake_->written(), std::vector<std::string>{"from the peer"});
  EXPECT_EQ(poll_through(writer), std::nullopt);
  EXPECT_EQ(poll_through(other), text("from the peer"));

  // Applying what this session already has writes nothing.
  apply_controller_clipboard_text(writer, "from the peer");
  apply_controller_clipboard_text(writer, "");
  apply_controller_clipboard_text(writer, std::string(kClipboardTextLimit + 1, 'x'));
  EXPECT_TRUE(jobs_.empty());
  apply_controller_clipboard_text(writer, std::string(kClipboardTextLimit, 'x'));
  run_jobs();
  EXPECT_EQ(fake_->written().size(), 2u);
}

TEST_F(ClipboardSyncTest, WhileAWriteRunsOnlyTheLatestQueuedTextFollows) {
  ClipboardHandle h(system_);
  fake_->hold_writes(true);
  apply_controller_clipboard_text(h, "first");
  ASSERT_EQ(jobs_.size(), 1u);
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  std::thread worker(job);
  while (fake_->written().empty()) std::this_thread::yield();
  // Two more arrive while the first is being written.
  apply_controller_clipboard_text(h, "second");
  apply_controller_clipboard_text(h, "third");
  fake_->hold_writes(false);
  worker.join();
  EXPECT_TRUE(jobs_.empty());  // the running writer took the last one
  EXPECT_EQ(fake_->written(), (std::vector<std::string>{"first", "third"}));
  EXPECT_FALSE(clipboard_sync_blocked(*system_));
}

TEST_F(ClipboardSyncTest, ASessionThatEndedGetsNothingWritten) {
  auto h = std::make_unique<ClipboardHandle>(system_);
  apply_controller_clipboard_text(*h, "late");
  h.reset();
  run_jobs();
  EXPECT_TRUE(fake_->written().empty());
  EXPECT_FALSE(clipboard_sync_blocked(*system_));
}

TEST_F(ClipboardSyncTest, AHungReadWarnsOnceAndAChangeStartsANewRead) {
  base::testing::LogCapture log("info");
  ClipboardHandle h(system_);
  fake_->copy(std::string("slow"));
  EXPECT_EQ(watch_clipboard(h), std::nullopt);
  ASSERT_EQ(jobs_.size(), 1u);
  for (int s = 0; s < 12; ++s) {
    clock_.advance(1s);
    EXPECT_EQ(watch_clipboard(h), std::nullopt);
  }
  EXPECT_EQ(log.lines_with("still waiting").size(), 1u);
  EXPECT_EQ(jobs_.size(), 1u);

  fake_->copy(std::string("new"));
  EXPECT_EQ(watch_clipboard(h), std::nullopt);
  EXPECT_EQ(log.lines_with("the content has changed since, reading the new content instead").size(), 1u);
  ASSERT_EQ(jobs_.size(), 2u);
  // The new read answers; the abandoned one's late answer is dropped.
  auto abandoned = std::move(jobs_.front());
  jobs_.pop_front();
  run_job();
  EXPECT_EQ(watch_clipboard(h), text("new"));
  jobs_.push_back(std::move(abandoned));
  run_job();
  EXPECT_EQ(watch_clipboard(h), std::nullopt);
}

TEST_F(ClipboardSyncTest, ThreeStuckReadsStartNoFourth) {
  base::testing::LogCapture log("info");
  ClipboardHandle h(system_);
  for (int i = 0; i < 4; ++i) {
    fake_->copy(std::string("change ") + std::to_string(i));
    EXPECT_EQ(watch_clipboard(h), std::nullopt);
    clock_.advance(5s);
  }
  fake_->copy(std::string("last"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(watch_clipboard(h), std::nullopt);
  EXPECT_EQ(jobs_.size(), 3u);
  EXPECT_EQ(log.lines_with("3 clipboard reads are stuck, waiting for one of them to return").size(), 1u);

  // One of them returns: the next poll reads again.
  run_job();
  EXPECT_EQ(watch_clipboard(h), std::nullopt);
  EXPECT_EQ(jobs_.size(), 3u);
  run_jobs();
  EXPECT_EQ(watch_clipboard(h), text("last"));
}

TEST_F(ClipboardSyncTest, FailingReadsAreRetriedWarnedOnceAndRecover) {
  base::testing::LogCapture log("debug");
  ClipboardHandle h(system_);
  fake_->fail_reads(true);
  fake_->copy(std::string("x"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(poll_through(h), std::nullopt);
  EXPECT_EQ(log.lines_with("reading the clipboard failed: the owner went away").size(), 9u);
  EXPECT_EQ(log.lines_with("reading the clipboard keeps failing: the owner went away").size(), 1u);

  // A worker that ends without an outcome is told apart, and retried too.
  fake_->fail_reads(false, true);
  EXPECT_EQ(poll_through(h), std::nullopt);
  EXPECT_EQ(log.lines_with("reading the clipboard panicked").size(), 1u);

  fake_->fail_reads(false);
  EXPECT_EQ(poll_through(h), text("x"));
  EXPECT_EQ(log.lines_with("reading the clipboard works again").size(), 1u);
}

std::uint64_t sodium_shorthash(std::string_view in) {
  unsigned char out[crypto_shorthash_BYTES];
  const unsigned char key[crypto_shorthash_KEYBYTES] = {};
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(in.data()), in.size(), key);
  return base::load_le<std::uint64_t>(out);
}

TEST(ClipboardHashTest, TheMacIsSipHashAsAnIndependentLibraryComputesIt) {
  ASSERT_GE(sodium_init(), 0);
  std::string in;
  for (int n = 0; n < 70; ++n) {
    // Fed in two pieces, as the content hashes feed theirs.
    base::SipHasher h(2, 4);
    h.update(std::string_view(in).substr(0, n / 3));
    h.update(std::string_view(in).substr(n / 3));
    EXPECT_EQ(h.finish(), sodium_shorthash(in)) << n;
    in.push_back(static_cast<char>(n * 37));
  }
  // The sync's own rounds give another function, never 0.
  base::SipHasher one_three;
  one_three.update(std::string_view("abc"));
  EXPECT_NE(one_three.finish(), sodium_shorthash("abc"));
  EXPECT_EQ(hash_clipboard_text("abc") & 1, 1u);
  EXPECT_NE(hash_copied_paths({"/a", "/b"}), hash_copied_paths({"/a/", "b"}));
  EXPECT_EQ(hash_copied_paths({"/a", "/b"}), (ClipboardContent{Files{"/a", "/b"}}.hash()));
}

}  // namespace
}  // namespace quillet::clipboard

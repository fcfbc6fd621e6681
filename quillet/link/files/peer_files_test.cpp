// A file of the peer read by a plain thread while the record's runtime runs
// on a thread of its own, and a peer that never sends: an interrupt from a
// third thread ends the read and cancels its range, and the file stays
// usable.
#include "quillet/link/files/peer_files.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace quillet::link::files {
namespace {

using namespace std::chrono_literals;
using proto::FileMsg;

class LockedSink final : public FileMsgSink {
 public:
  bool try_send(FileMsg msg) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(std::move(msg));
    changed_.notify_all();
    return true;
  }
  void detach() override {}
  // The messages once there are at least `count`, waited for a while.
  std::vector<FileMsg> at_least(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return sent_.size() >= count; });
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FileMsg> sent_;
};

TEST(FetchFile, AnInterruptEndsAReadThePeerNeverAnswersAndCancelsItsRange) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  auto sink = std::make_shared<LockedSink>();
  FilesParts parts;
  parts.runtime = io.get_executor();
  parts.blocking = io.get_executor();
  parts.sink = sink;
  auto files = Files::create(std::move(parts));
  {
    FetchFile file(Fetch(files, 1, {"big.bin"}, 10'000'000, std::nullopt));
    std::vector<std::uint8_t> buffer(65536);
    for (int round = 0; round < 2; ++round) {
      auto reading = std::async(std::launch::async, [&] { return file.read(buffer); });
      // Asked for, and waiting on the peer.
      const auto asked = sink->at_least(2 * round + 1);
      ASSERT_TRUE(std::holds_alternative<FileMsg::Fetch>(asked.back().value));
      const auto fetch = std::get<FileMsg::Fetch>(asked.back().value).fetch;
      EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
      file.interrupt();
      ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(reading.get().error(), proto::FileError::Closed);
      const auto after = sink->at_least(2 * round + 2);
      ASSERT_TRUE(std::holds_alternative<FileMsg::Cancel>(after.back().value));
      EXPECT_EQ(std::get<FileMsg::Cancel>(after.back().value).fetch, fetch);
    }
    // Between reads an interrupt has nothing to end.
    file.interrupt();
  }
  files->close();
  work.reset();
  io.stop();
  runtime.join();
}

// A stopped runtime: what it is handed stays queued on a context that never
// runs, and is counted, so that a test knows when a call has handed its work
// over and parked.
struct StoppedRuntime {
  boost::asio::io_context* context;
  std::atomic<int>* handed;
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context; }
  StoppedRuntime require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <class F>
  void execute(F&& f) const {
    boost::asio::post(*context, std::forward<F>(f));
    ++*handed;
  }
  bool operator==(const StoppedRuntime&) const noexcept = default;
};

// Until the runtime has been handed `count` operations, waited for a while.
bool handed_at_least(const std::atomic<int>& handed, int count) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (handed.load() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A process ending stops its runtime before its paste folder goes: a read
// or a listing that waits on the stopped runtime, and every later call,
// fail at once when the offer is closed.
TEST(LinkPeerFiles, ClosingEndsCallsParkedOnAStoppedRuntime) {
  boost::asio::io_context io;  // never run
  std::atomic<int> handed = 0;
  const StoppedRuntime runtime{&io, &handed};
  FilesParts parts;
  parts.runtime = runtime;
  parts.blocking = runtime;
  parts.sink = std::make_shared<LockedSink>();
  auto files = Files::create(std::move(parts));
  LinkPeerFiles offer(files, std::make_shared<const Entries>(), 1);
  auto file = offer.open({"big.bin"}, 10'000'000, std::nullopt);
  std::vector<std::uint8_t> buffer(65536);
  // Each parks once its operation is on the runtime (a failed wait goes on
  // to the close, which lets both go).
  const int before = handed.load();
  auto reading = std::async(std::launch::async, [&] { return file->read(buffer); });
  EXPECT_TRUE(handed_at_least(handed, before + 1)) << "the read handed nothing over";
  auto listing = std::async(std::launch::async, [&] { return offer.list({"folder"}, true); });
  EXPECT_TRUE(handed_at_least(handed, before + 2)) << "the listing handed nothing over";
  EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout);
  offer.close();
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(listing.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reading.get().error(), proto::FileError::Closed);
  EXPECT_EQ(listing.get().error(), proto::FileError::Closed);
  EXPECT_EQ(file->read(buffer).error(), proto::FileError::Closed);
  EXPECT_EQ(offer.list({"folder"}, true).error(), proto::FileError::Closed);
  EXPECT_EQ(file->size(), 10'000'000u);
}

}  // namespace
}  // namespace quillet::link::files

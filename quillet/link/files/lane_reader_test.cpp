// The File-lane reader against lanes held in memory: well-formed lanes, and
// the ways a peer may break one (each must end the range with the right
// error, stop the lane with 16 and never hand over unchecked bytes).
#include "quillet/link/files/lane_reader.hpp"

#include <gtest/gtest.h>

#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/link/crypto/key_schedule.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/files/fetch.hpp"
#include "quillet/link/files/serve.hpp"
#include "quillet/link/quic/types.hpp"

namespace quillet::link::files {
namespace {

using namespace std::chrono_literals;
using proto::FileError;

// Takes whatever Files sends and reports it as sent, so no request reaches a peer; the tests play
// the peer themselves by building lanes.
class NullSink final : public FileMsgSink {
 public:
  bool try_send(proto::FileMsg) override { return true; }
  void detach() override {}
};

// A lane's bytes in memory, handed out in pieces of at most 1000 bytes, or
// paced at so many a second of a clock; then a clean end, a reset with a
// code, or nothing ever again.
class MemoryLane final : public FileLaneStream {
 public:
  MemoryLane(base::Executor ex, Bytes bytes, std::optional<std::uint64_t> reset = std::nullopt, bool hang = false)
      : bytes_(std::move(bytes)), reset_(reset), hang_(hang), never_(base::channel<int>(ex, 1)) {}

  // Keeps a pointer, so the clock must outlive the lane. `per_second` must be above 0: with no
  // credit to spend, read would return 0, which means the end of the lane.
  void pace(base::Clock& clock, std::size_t per_second) {
    clock_ = &clock;
    per_second_ = per_second;
  }

  base::Awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) override {
    if (at_ < bytes_.size()) {
      std::size_t most = 1000;
      if (clock_ != nullptr) {
        // Credit starts at 0, so even the first byte waits a second. What one read leaves unspent
        // stays for the next: at 4096 a second, a 4-byte read leaves 4092 to take before the next
        // sleep.
        if (credit_ == 0) {
          co_await clock_->sleep_for(1s);
          credit_ = per_second_;
        }
        most = credit_;
      }
      // Unpaced, a sealed frame of 262,168 bytes takes at least 263 reads, so the reader has to
      // put it together from pieces.
      const std::size_t n = std::min({out.size(), bytes_.size() - at_, most});
      if (clock_ != nullptr) credit_ -= n;
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
      at_ += n;
      co_return n;
    }
    // Reached only once all bytes are handed out, so a reset or a hang never hides data placed
    // before it.
    if (hang_) (void)co_await never_.second.recv();
    if (reset_) co_return std::unexpected(base::Error::typed(quic::StreamReset{*reset_}, "the peer reset the stream"));
    co_return 0;
  }
  // Only records the code, and later reads would still work; an empty `stopped` means that the
  // reader never refused the lane.
  void stop(std::uint64_t code) override { stopped = code; }

  std::optional<std::uint64_t> stopped;

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
  std::optional<std::uint64_t> reset_;
  bool hang_;
  // Both ends are held here: the sender stays alive and sends nothing, so a hanging read neither
  // gets a value nor sees the channel close.
  std::pair<base::Sender<int>, base::Receiver<int>> never_;
  base::Clock* clock_ = nullptr;
  std::size_t per_second_ = 0;
  std::size_t credit_ = 0;
};

// Lowest byte first: 1024 goes out as 0, 4, 0, 0.
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A lane for `fetch` carrying `chunks` sealed in order under `key`.
struct LaneBuilder {
  // One state serves all frames of the lane, its counter starting at 0, so the order of the
  // frame() calls is the order the reader must see.
  crypto::SealState seal;
  Bytes bytes;
  LaneBuilder(const crypto::Key32& key, std::uint32_t fetch) : seal{crypto::derive_fetch_key(key, fetch), 0} {
    put_u32(bytes, fetch);
  }
  // Leaves four bytes free, seals what follows them in place, then fills in the length, which is
  // known only after sealing: 1000 bytes become 1024 sealed ones, 1028 with the length.
  LaneBuilder& frame(std::size_t size, std::uint8_t fill = 0x61) {
    Bytes f(4, 0);
    f.resize(4 + size, fill);
    EXPECT_TRUE(crypto::seal(seal, f, 4));
    const auto n = static_cast<std::uint32_t>(f.size() - 4);
    for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    bytes.insert(bytes.end(), f.begin(), f.end());
    return *this;
  }
};

class LaneReaderTest : public base::testing::IoTest {
 protected:
  LaneReaderTest() {
    key_.span()[0] = 7;
    FilesParts parts;
    parts.runtime = ex();
    parts.sink = std::make_shared<NullSink>();
    parts.clock = &clock;
    // The same key that the tests give LaneBuilder; with another one no frame would open.
    parts.files_peer = key_;
    files_ = Files::create(std::move(parts));
  }
  ~LaneReaderTest() override {
    files_->close();
    settle();
  }

  // Enters a range expecting `expected` bytes; its queue's receiving end.
  std::pair<std::uint32_t, base::Receiver<RangeMsg>> range(std::uint64_t expected) {
    // The queue is bounded, so a test must keep taking messages for a long lane to get through.
    auto [tx, rx] = base::channel<RangeMsg>(ex(), kRangeQueue);
    return {files_->enter_fetch(std::move(tx), expected).value(), std::move(rx)};
  }

  // Reads `lane` to its end; what the range's queue got, data as lengths.
  struct Received {
    bool arrived = false;  // the first message said that the lane arrived
    std::vector<std::size_t> data;
    std::optional<RangeMsg> last;
  };
  // Only for lanes that end: one that hangs leaves the task unfinished and fails the check below.
  // Messages are taken one at a time, and the reader runs on after each, in case it was waiting
  // for room in the queue.
  Received receive(MemoryLane& lane, base::Receiver<RangeMsg>& queue) {
    auto task = base::spawn(ex(), receive_file_frames(files_, lane));
    settle();
    Received got;
    got.arrived = queue.try_recv() == std::optional<RangeMsg>(LaneArrived{});
    while (auto msg = queue.try_recv()) {
      if (auto* data = std::get_if<Bytes>(&*msg)) {
        got.data.push_back(data->size());
      } else {
        got.last = std::move(*msg);
      }
      settle();
    }
    EXPECT_TRUE(task.finished());
    return got;
  }

  crypto::Key32 key_;
  std::shared_ptr<Files> files_;
};

TEST_F(LaneReaderTest, EachWayALaneEndsGivesItsOutcome) {
  constexpr std::uint64_t kExpected = 300'000;
  struct Case {
    std::string what;
    // A function, since the fetch id that goes into the lane and its key is known only once the
    // range is entered.
    std::function<Bytes(std::uint32_t fetch, const crypto::Key32& key)> lane;
    std::optional<std::uint64_t> reset;
    std::vector<std::size_t> data;
    RangeMsg last;
  };
  const auto two = [](std::uint32_t f, const crypto::Key32& k) {
    return LaneBuilder(k, f).frame(262'144).frame(37'856).bytes;
  };
  const auto one = [](std::uint32_t f, const crypto::Key32& k) { return LaneBuilder(k, f).frame(262'144).bytes; };
  std::vector<Case> cases{
      {"whole", two, std::nullopt, {262'144, 37'856}, RangeEnd{}},
      {"ended short", one, std::nullopt, {262'144}, FileError::Io},
      {"reset after a failure", one, kLaneFailed, {262'144}, FileError::Io},
      {"reset as too large", one, kLaneTooLarge, {262'144}, FileError::TooLarge},
      {"reset otherwise", one, 5, {262'144}, FileError::Closed},
      {"more than expected", [](std::uint32_t f, const crypto::Key32& k) {
         // 262,144 + 37,857 is 300,001, one byte over. The frame is sealed correctly, yet none of
         // it may be handed over.
         return LaneBuilder(k, f).frame(262'144).frame(37'857).bytes;
       }, std::nullopt, {262'144}, FileError::Io},
      {"a tampered byte", [](std::uint32_t f, const crypto::Key32& k) {
         auto b = LaneBuilder(k, f).frame(262'144).frame(37'856).bytes;
         // Lands inside the second frame, so the first still opens and is delivered.
         b[b.size() - 100] ^= 1;
         return b;
       }, std::nullopt, {262'144}, FileError::Io},
      {"frames out of order", [](std::uint32_t f, const crypto::Key32& k) {
         LaneBuilder second(k, f);
         second.frame(1000).frame(1000);
         Bytes b = second.bytes;
         // Keeps the 4-byte fetch id and drops the first frame whole: 4 of length, 1000 of data
         // and 24 added by sealing.
         b.erase(b.begin() + 4, b.begin() + 4 + 1028);  // only the second frame, counter 1
         return b;
       }, std::nullopt, {}, FileError::Io},
      {"a length above the limit", [](std::uint32_t f, const crypto::Key32&) {
         Bytes b;
         put_u32(b, f);
         put_u32(b, static_cast<std::uint32_t>(kFileFrameLimit + 1));
         // Far fewer bytes than the length announces. Io rather than Closed, which an end inside a
         // body gives, shows that the length itself was refused.
         b.resize(b.size() + 100, 0);
         return b;
       }, std::nullopt, {}, FileError::Io},
      {"an end inside a length", [](std::uint32_t f, const crypto::Key32& k) {
         auto b = LaneBuilder(k, f).frame(262'144).bytes;
         // Two of a length's four bytes. An end here gives Closed, while an end between frames
         // that leaves the range short gives Io.
         b.push_back(1);
         b.push_back(0);
         return b;
       }, std::nullopt, {262'144}, FileError::Closed},
      {"an end inside a body", [](std::uint32_t f, const crypto::Key32& k) {
         auto b = LaneBuilder(k, f).frame(262'144).frame(37'856).bytes;
         b.resize(b.size() - 10);
         return b;
       }, std::nullopt, {262'144}, FileError::Closed},
  };
  base::testing::LogCapture log("quillet_link::files::fetch=debug");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [fetch, queue] = range(kExpected);
    MemoryLane lane(ex(), c.lane(fetch, key_), c.reset);
    const auto got = receive(lane, queue);
    EXPECT_TRUE(got.arrived);
    EXPECT_EQ(got.data, c.data);
    EXPECT_EQ(got.last, c.last);
    const bool whole = std::holds_alternative<RangeEnd>(c.last);
    EXPECT_EQ(lane.stopped, whole ? std::nullopt : std::optional<std::uint64_t>(kLaneUnread));
    EXPECT_EQ(files_->running_fetches(), 0u) << "the lane's end drops its entry";
  }
  // The tampered byte and the frames out of order; the other broken lanes fail for reasons other
  // than authentication.
  EXPECT_EQ(log.lines_with("a clipboard file frame failed authentication").size(), 2u);
}

// Lanes that name no range of ours are stopped unread: an unknown id, one
// another lane has claimed, and a lane that gives no id within 30 s.
TEST_F(LaneReaderTest, LanesNamingNoRangeAreStopped) {
  auto [fetch, queue] = range(1000);
  // Gives its id and then hangs, so it holds its claim on the range for the whole test.
  MemoryLane first(ex(), LaneBuilder(key_, fetch).bytes, std::nullopt, true);
  auto reading = base::spawn(ex(), receive_file_frames(files_, first));
  // The first lane must have claimed the id before the second one starts.
  settle();
  EXPECT_EQ(queue.try_recv(), std::optional<RangeMsg>(LaneArrived{}));
  MemoryLane second(ex(), LaneBuilder(key_, fetch).frame(1000).bytes);
  MemoryLane unknown(ex(), LaneBuilder(key_, fetch + 1).frame(1000).bytes);
  MemoryLane silent(ex(), {}, std::nullopt, true);
  std::vector<base::TaskHandle> tasks;
  for (auto* lane : {&second, &unknown, &silent}) tasks.push_back(base::spawn(ex(), receive_file_frames(files_, *lane)));
  settle();
  EXPECT_EQ(second.stopped, kLaneUnread);
  EXPECT_EQ(unknown.stopped, kLaneUnread);
  EXPECT_FALSE(queue.try_recv()) << "the second lane handed something over";
  EXPECT_FALSE(silent.stopped);
  // One millisecond short of the limit, then exactly on it, which pins the wait to 30 s.
  clock.advance(kFetchIdWait - 1ms);
  settle();
  EXPECT_FALSE(silent.stopped);
  clock.advance(1ms);
  settle();
  EXPECT_EQ(silent.stopped, kLaneUnread);
  EXPECT_FALSE(first.stopped) << "the first lane still waits for its frames";
}

// A fetch over a lane that trickles at 4 KB/s, its first frame whole only
// after 64 s, completes: the lane's first bytes were the peer's answer.
TEST_F(LaneReaderTest, AFetchOverATricklingLaneCompletes) {
  constexpr std::uint64_t kSize = 300'000;
  Fetch fetch(files_, 1, {"slow.bin"}, kSize, std::nullopt);
  std::optional<FileResult<std::uint64_t>> outcome;
  auto reading = base::spawn(ex(), [&]() -> base::Awaitable<void> {
    Bytes buffer(65'536);
    std::uint64_t total = 0;
    for (;;) {
      auto got = co_await fetch.read(buffer);
      if (!got || *got == 0) {
        outcome = got ? FileResult<std::uint64_t>(total) : std::unexpected(got.error());
        co_return;
      }
      total += *got;
    }
  });
  // Lets the first read enter its range; a lane that came earlier would name an unknown id and be
  // stopped.
  settle();
  ASSERT_EQ(files_->running_fetches(), 1u);
  // The record's first fetch has id 1.
  MemoryLane lane(ex(), LaneBuilder(key_, 1).frame(262'144).frame(kSize - 262'144).bytes);
  lane.pace(clock, 4096);
  auto task = base::spawn(ex(), receive_file_frames(files_, lane));
  base::Duration took{};
  // Second by second, because the lane starts each sleep only after the one before has ended; one
  // long jump would release a single second's bytes. The bound of 200 s ends the loop if the fetch
  // stalls.
  while (!outcome && took < 200s) {
    clock.advance(1s);
    took += 1s;
    settle();
  }
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->has_value()) << "error " << static_cast<int>(outcome->error());
  EXPECT_EQ(**outcome, kSize);
  // The lane holds 4 + 262,172 + 37,884 = 300,060 bytes, which at 4096 a second takes 74 sleeps.
  EXPECT_GT(took, 70s) << "faster than the lane";
  EXPECT_FALSE(lane.stopped);
}

}  // namespace
}  // namespace quillet::link::files

// Reading the peer's files with Fetch: the test plays the serving side and
// the File lane, answering the record's Fetch and Credit messages with
// frames of plaintext straight into the range's queue, on a manual clock.
#include "quillet/link/files/fetch.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "quillet/base/channel.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/testing/io_test.hpp"
#include "quillet/link/files/files.hpp"

namespace quillet::link::files {
namespace {

using namespace std::chrono_literals;
using proto::FileError;
using proto::FileMsg;

// What the record sent, each with the reads finished when it went.
struct Sent {
  FileMsg msg;
  int reads = 0;
};

class ScriptSink final : public FileMsgSink {
 public:
  explicit ScriptSink(const int& reads) : reads_(reads) {}
  bool try_send(FileMsg msg) override {
    sent.push_back({std::move(msg), reads_});
    return true;
  }
  void detach() override {}
  std::vector<Sent> sent;

 private:
  const int& reads_;
};

std::uint8_t byte_at(std::uint64_t position) { return static_cast<std::uint8_t>(position * 7 + position / 251); }

// The serving side: answers each Fetch (or refuses it), sends frames of at
// most 256 KiB within the credit, and records the largest credit.
struct ScriptedPeer {
  struct Running {
    ClaimedFetch claimed;
    std::uint64_t position = 0;
    std::uint64_t until = 0;
    std::uint64_t size = 0;
  };
  std::map<std::uint32_t, Running> running;
  std::function<std::optional<FileError>(std::uint32_t)> refuse = [](std::uint32_t) { return std::nullopt; };
  std::size_t seen = 0;
  std::size_t frame = 262'144;
  std::uint64_t cap = ~std::uint64_t{0};  // bytes sent of each file at most
  bool silent = false;  // each Fetch is lost on the way, unanswered
  std::size_t frames = 0;

  void pump(Files& files, const std::vector<Sent>& sent) {
    for (; seen < sent.size(); ++seen) {
      const FileMsg& msg = sent[seen].msg;
      if (const auto* f = std::get_if<FileMsg::Fetch>(&msg.value)) {
        if (silent) continue;
        if (auto error = refuse(f->fetch)) {
          files.handle_msg(FileMsg{FileMsg::Failed{f->fetch, *error}});
          continue;
        }
        auto claimed = files.claim_fetch(f->fetch);
        ASSERT_TRUE(claimed);
        EXPECT_EQ(claimed->expected, f->size - f->offset);
        running.insert_or_assign(f->fetch, Running{std::move(*claimed), f->offset, f->until, f->size});
      } else if (const auto* c = std::get_if<FileMsg::Credit>(&msg.value)) {
        if (auto it = running.find(c->fetch); it != running.end()) it->second.until = std::max(it->second.until, c->until);
      } else if (const auto* c = std::get_if<FileMsg::Cancel>(&msg.value)) {
        running.erase(c->fetch);
      }
    }
    for (auto& [id, r] : running) {
      const std::uint64_t end = std::min({r.until, r.size, cap});
      while (r.position < end) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end - r.position, frame));
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = byte_at(r.position + i);
        ASSERT_EQ(r.claimed.queue.try_send(RangeMsg{std::move(data)}), base::TrySend::sent) << "past the window";
        r.position += n;
        ++frames;
      }
    }
  }
};

class FetchTest : public base::testing::IoTest {
 protected:
  explicit FetchTest(std::uint32_t fetch_counter = 0) { files_ = make(fetch_counter); }
  ~FetchTest() override {
    files_->close();
    settle();
  }

  std::shared_ptr<Files> make(std::uint32_t fetch_counter) {
    FilesParts parts;
    parts.runtime = ex();
    parts.sink = sink_;
    parts.clock = &clock;
    parts.fetch_counter = fetch_counter;
    return Files::create(std::move(parts));
  }

  // Runs the record and the peer until nothing moves.
  void drive() {
    for (int stable = 0; stable < 2;) {
      const auto before = std::pair(sink_->sent.size(), peer_.frames);
      settle();
      peer_.pump(*files_, sink_->sent);
      settle();
      stable = std::pair(sink_->sent.size(), peer_.frames) == before ? stable + 1 : 0;
    }
  }

  // Reads the whole file in reads of `chunk` bytes in a task; checks each byte.
  struct Reading {
    std::uint64_t bytes = 0;
    bool done = false;
    std::optional<FileError> error;
  };
  base::TaskHandle read_all(Fetch& fetch, std::size_t chunk, Reading& out) {
    return base::spawn(ex(), [&fetch, chunk, &out, this]() -> base::Awaitable<void> {
      Bytes buffer(chunk);
      for (;;) {
        auto reading = fetch.read(buffer);
        auto got = co_await std::move(reading);
        ++reads_;
        if (!got.has_value()) {
          out.error = got.error();
          co_return;
        }
        if (*got == 0) break;
        for (std::size_t i = 0; i < *got; ++i) {
          if (buffer[i] != byte_at(out.bytes + i)) {
            ADD_FAILURE() << "byte " << out.bytes + i;
            co_return;
          }
        }
        out.bytes += *got;
      }
      out.done = true;
    });
  }

  template <class T>
  std::vector<T> sent_of() const {
    std::vector<T> out;
    for (const auto& s : sink_->sent) {
      if (const auto* m = std::get_if<T>(&s.msg.value)) out.push_back(*m);
    }
    return out;
  }

  int reads_ = 0;
  std::shared_ptr<ScriptSink> sink_ = std::make_shared<ScriptSink>(reads_);
  ScriptedPeer peer_;
  std::shared_ptr<Files> files_;
};

TEST_F(FetchTest, ASequentialReadAsksOnceAndTopsTheWindowUp) {
  constexpr std::uint64_t kSize = 5'242'880;
  Fetch fetch(files_, 3, {"dir", "five.bin"}, kSize, 1234);
  Reading r;
  auto task = read_all(fetch, 65'536, r);
  drive();
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.bytes, kSize);
  EXPECT_EQ(sent_of<FileMsg::Fetch>(),
            (std::vector<FileMsg::Fetch>{{1, 3, {"dir", "five.bin"}, 0, kSize, 1234, 2'097'152}}));
  // Each credit goes during the read that leaves at most 1 MiB of the window.
  std::vector<std::pair<std::uint64_t, int>> credits;
  for (const auto& s : sink_->sent) {
    if (const auto* c = std::get_if<FileMsg::Credit>(&s.msg.value)) credits.emplace_back(c->until, s.reads + 1);
  }
  EXPECT_EQ(credits, (std::vector<std::pair<std::uint64_t, int>>{{3'211'264, 17}, {4'325'376, 34}, {5'242'880, 51}}));
  EXPECT_TRUE(sent_of<FileMsg::Cancel>().empty());
  EXPECT_EQ(files_->running_fetches(), 0u);
}

TEST_F(FetchTest, ASmallFileGetsNoCreditAndEmptyReadsSendNothing) {
  Fetch fetch(files_, 1, {"small"}, 1000, std::nullopt);
  Bytes none;
  std::vector<std::size_t> got;
  auto task = base::spawn(ex(), [&]() -> base::Awaitable<void> {
    Bytes buffer(600);
    auto empty = co_await fetch.read(none);
    got.push_back(empty.value_or(99));
    for (int i = 0; i < 3; ++i) {
      auto n = co_await fetch.read(buffer);
      got.push_back(n.value_or(99));
    }
  });
  drive();
  EXPECT_EQ(got, (std::vector<std::size_t>{0, 600, 400, 0}));
  EXPECT_EQ(sink_->sent.size(), 1u);
  EXPECT_EQ(sent_of<FileMsg::Fetch>().at(0).until, 1000u);
  // Released after its last byte: nothing to cancel.
  fetch = Fetch(files_, 1, {"other"}, 0, std::nullopt);
  EXPECT_EQ(sink_->sent.size(), 1u);
}

class WrappingFetchTest : public FetchTest {
 protected:
  WrappingFetchTest() : FetchTest(0xFFFF'FFFE) {}
};

// Ids run to the last and wrap to 1; seeking back costs a Cancel and a new range.
TEST_F(WrappingFetchTest, SeekingBackCancelsAndAsksAgainWithTheNextId) {
  Fetch fetch(files_, 1, {"f"}, 1'048'576, std::nullopt);
  std::vector<std::size_t> got;
  auto task = base::spawn(ex(), [&]() -> base::Awaitable<void> {
    Bytes buffer(65'536);
    auto n = co_await fetch.read(buffer);
    got.push_back(n.value_or(0));
    fetch.seek(10);
    auto m = co_await fetch.read(buffer);
    got.push_back(m.value_or(0));
    EXPECT_EQ(buffer[0], byte_at(10));
  });
  drive();
  EXPECT_EQ(got, (std::vector<std::size_t>{65'536, 65'536}));
  std::vector<FileMsg> msgs;
  for (const auto& s : sink_->sent) msgs.push_back(s.msg);
  EXPECT_EQ(msgs, (std::vector<FileMsg>{FileMsg{FileMsg::Fetch{0xFFFF'FFFF, 1, {"f"}, 0, 1'048'576, {}, 1'048'576}},
                                        FileMsg{FileMsg::Cancel{0xFFFF'FFFF}},
                                        FileMsg{FileMsg::Fetch{1, 1, {"f"}, 10, 1'048'576, {}, 1'048'576}}}));
}

// Busy or closed starts the range again after 300, 600 and 900 ms; the
// fourth refusal in a row is the read's error.
TEST_F(FetchTest, RefusalsAreAskedAgainThreeTimes) {
  struct Case {
    int refusals;
    FileError error;
    std::optional<FileError> outcome;
    std::size_t asked;
  };
  for (const Case c : {Case{3, FileError::Busy, std::nullopt, 4}, Case{4, FileError::Busy, FileError::Busy, 4},
                       Case{3, FileError::Closed, std::nullopt, 4}, Case{1, FileError::Changed, FileError::Changed, 1}}) {
    SCOPED_TRACE(static_cast<int>(c.error));
    sink_->sent.clear();
    peer_ = ScriptedPeer{};
    const std::uint32_t first = files_->enter_fetch({}, 0).value();
    files_->remove_fetch(first);
    peer_.refuse = [&](std::uint32_t id) -> std::optional<FileError> {
      if (id <= first + static_cast<std::uint32_t>(c.refusals)) return c.error;
      return std::nullopt;
    };
    Fetch fetch(files_, 1, {"f"}, 100, std::nullopt);
    Reading r;
    auto task = read_all(fetch, 100, r);
    drive();
    for (const auto pause : {300ms, 600ms, 900ms}) {
      if (r.error || sent_of<FileMsg::Fetch>().size() > 3) break;
      const auto asked = sent_of<FileMsg::Fetch>().size();
      clock.advance(pause - 1ms);
      drive();
      EXPECT_EQ(sent_of<FileMsg::Fetch>().size(), asked) << "asked again before " << pause.count() << " ms";
      clock.advance(1ms);
      drive();
    }
    EXPECT_EQ(r.error, c.outcome);
    EXPECT_EQ(r.done, !c.outcome);
    EXPECT_EQ(sent_of<FileMsg::Fetch>().size(), c.asked);
  }
}

// A range whose peer never says a word (its File lane refused on the way
// after the whole file went out, so neither side hears of it) fails with
// closed once kFirstWordWait has passed since it asked, and is not asked
// again. One whose lane arrived waits for its frames: a console page that
// gives the bytes 45 s after the ask (it has a minute) is read, and so is
// one that gave a frame and then paused.
TEST_F(FetchTest, ARangeFailsOnlyWhenItsFirstWordNeverComes) {
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  struct Case {
    std::string what;
    bool silent;
    std::uint64_t cap;  // until 45 s
    std::optional<FileError> outcome;
  };
  for (const Case& c : {Case{"never answered", true, kAll, FileError::Closed},
                        Case{"its lane, its bytes at 45 s", false, 0, std::nullopt},
                        Case{"a frame, the rest at 45 s", false, 100, std::nullopt}}) {
    SCOPED_TRACE(c.what);
    sink_->sent.clear();
    peer_ = ScriptedPeer{};
    peer_.silent = c.silent;
    peer_.cap = c.cap;
    Fetch fetch(files_, 1, {"small"}, 1000, std::nullopt);
    Reading r;
    auto task = read_all(fetch, 100, r);
    drive();
    clock.advance(kFirstWordWait - 1ms);
    drive();
    EXPECT_FALSE(r.error) << "failed before its wait ended";
    clock.advance(1ms);
    drive();
    clock.advance(45s - kFirstWordWait);
    drive();
    EXPECT_EQ(r.error, c.outcome);
    peer_.cap = kAll;
    drive();
    EXPECT_EQ(r.done, !c.outcome);
    EXPECT_EQ(r.bytes, c.outcome ? 0u : 1000u);
    EXPECT_EQ(sent_of<FileMsg::Fetch>().size(), 1u) << "asked again";
    EXPECT_EQ(sent_of<FileMsg::Cancel>().size(), c.outcome ? 1u : 0u);
    task.cancel();
    drive();
  }
}

// Four ranges run at once; a fifth reader waits for one to end. Closing
// the record ends the running and the waiting reads with closed.
TEST_F(FetchTest, AFifthReaderWaitsForAPlaceAndCloseEndsThemAll) {
  peer_.cap = 1;  // one byte of each file: the second read waits
  std::vector<Fetch> fetches;
  for (int i = 0; i < 6; ++i) {
    fetches.emplace_back(files_, 1, proto::FilePath{"f" + std::to_string(i)}, i == 0 ? 1 : 2, std::nullopt);
  }
  std::vector<std::optional<FileError>> errors(6);
  std::vector<base::TaskHandle> tasks;
  const auto reader = [&](int i) {
    return base::spawn(ex(), [&, i]() -> base::Awaitable<void> {
      Bytes one(1);
      for (int n = 0; n < 2; ++n) {
        auto got = co_await fetches[i].read(one);
        if (!got) {
          errors[i] = got.error();
          co_return;
        }
      }
    });
  };
  for (int i = 0; i < 5; ++i) tasks.push_back(reader(i));
  drive();
  // The first file was read to its end, which gave the fifth its place.
  EXPECT_EQ(sent_of<FileMsg::Fetch>().size(), 5u);
  EXPECT_EQ(files_->running_fetches(), 4u);
  tasks.push_back(reader(5));
  drive();
  EXPECT_EQ(sent_of<FileMsg::Fetch>().size(), 5u) << "a fifth range ran";
  files_->close();
  drive();
  EXPECT_EQ(errors, (std::vector<std::optional<FileError>>{std::nullopt, FileError::Closed, FileError::Closed,
                                                           FileError::Closed, FileError::Closed, FileError::Closed}));
}

// A read that fails is told once: by the session, or not by it when the
// reader tells it itself (in order with the rest of what it reports).
TEST_F(FetchTest, AFailedReadIsToldByTheSessionUnlessItsReaderTellsIt) {
  peer_.refuse = [](std::uint32_t) { return FileError::Changed; };
  for (const auto told_by : {FailuresToldBy::session, FailuresToldBy::reader}) {
    SCOPED_TRACE(told_by == FailuresToldBy::session ? "session" : "reader");
    auto [tx, failures] = base::unbounded_channel<FileFailure>(ex());
    files_->set_failure_sink(std::move(tx));
    Fetch fetch(files_, 1, {"dir", "f"}, 100, std::nullopt, told_by);
    Reading r;
    auto task = read_all(fetch, 100, r);
    drive();
    EXPECT_EQ(r.error, FileError::Changed);
    std::vector<FileFailure> told;
    while (auto f = failures.try_recv()) told.push_back(std::move(*f));
    const std::vector<FileFailure> none;
    const std::vector<FileFailure> changed{{"f", FileError::Changed}};
    EXPECT_EQ(told, told_by == FailuresToldBy::session ? changed : none);
  }
}

}  // namespace
}  // namespace quillet::link::files

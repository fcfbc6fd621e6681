/*
 * Tests reading pages of a remote file and turning a directory listing into JSON. The read tests
 * put an in-memory file behind a RemoteFileReader, run remote_read_task against a console sink,
 * then drain the sink's queue and compare whole binary frames with ones built by file_data_frame.
 * The file records each seek and can stop at a gate, which lets a test see whether a second read
 * has begun while the first is held. The listing test needs no runtime and compares the exact JSON
 * text.
 */
#include "quillet/link/controller/remote_files.hpp"

#include <gtest/gtest.h>

#include "quillet/link/console/binary_frames.hpp"
#include "quillet/link/quic/endpoint_test_support.hpp"

namespace quillet::link::controller {
namespace {

using namespace std::chrono_literals;
using proto::FileEntry;
using proto::FileError;
using proto::FileKind;
using quic::test::run;
using quic::test::until;

constexpr std::size_t MiB = 1'048'576;

// A host file that hands out at most 300,000 bytes per read, so a page's
// read takes several; it fails from `fail_at` on, and waits at `gate_at`
// until the gate opens.
class FakeFile final : public RemoteFile {
 public:
  FakeFile(base::Executor ex, std::size_t size) : data_(size), gate_(base::channel<int>(ex, 1)) {
    // Each run of 1,000 bytes holds one value, and the pattern repeats after 256,000 bytes. A page
    // is therefore not uniform, and data taken from a wrong offset generally fails the comparison.
    for (std::size_t i = 0; i < size; ++i) data_[i] = static_cast<std::uint8_t>(i / 1000);
  }
  std::uint64_t size() const override { return data_.size(); }
  void seek(std::uint64_t position) override {
    pos_ = position;
    seeks.push_back(position);
  }
  base::Awaitable<files::FileResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    if (gate_at && pos_ >= *gate_at) {
      // Cleared before waiting, so only one read stops here; later reads at or beyond the same
      // position go straight on.
      gate_at.reset();
      (void)co_await gate_.second.recv();
    }
    // Checked against the position where the read starts, not where it would end. With fail_at
    // 600,000 and a page from 0, the reads at 0 and 300,000 succeed and the third one fails.
    if (fail_at && pos_ >= *fail_at) co_return std::unexpected(FileError::Changed);
    const std::size_t n = std::min({buffer.size(), data_.size() - pos_, std::size_t{300'000}});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    co_return n;
  }
  // The channel has room for one value, so a gate opened before the read gets there is remembered
  // and that read doesn't block.
  void open_gate() { (void)gate_.first.try_send(1); }
  Bytes bytes(std::size_t from, std::size_t n) const {
    return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(from), data_.begin() + static_cast<std::ptrdiff_t>(from + n));
  }

  std::vector<std::uint64_t> seeks;
  std::optional<std::uint64_t> fail_at, gate_at;

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  std::pair<base::Sender<int>, base::Receiver<int>> gate_;
};

struct Page {
  explicit Page(base::Executor ex) : parts(console::make_console_sink(ex)) {}
  // Takes the frames out of the queue without waiting, so each call returns only what arrived
  // since the last one.
  std::vector<Bytes> frames() {
    std::vector<Bytes> out;
    while (auto f = parts.queue.try_recv()) out.push_back(f->frame.binary);
    return out;
  }
  console::ConsoleSinkParts parts;
};

TEST(RemoteRead, AnswersEachReadWithOneFrameOfAtMostOneMebibyte) {
  run([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    struct Case {
      std::string name;
      std::uint64_t offset;
      std::uint32_t len;
      std::optional<std::uint64_t> fail_at;
      std::variant<std::pair<std::size_t, std::size_t>, FileError> answer;  // bytes from, count
    };
    const std::size_t size = 3 * MiB;
    // A full page of 1,048,576 bytes takes four reads here: three of 300,000 and one of 148,576.
    // The failing case has already read 600,000 bytes when the error comes, and the single
    // expected frame shows that none of them are sent.
    const std::vector<Case> cases{
        {"len 0: no data, no error", 5, 0, {}, std::pair<std::size_t, std::size_t>(5, 0)},
        {"a whole chunk over several reads", MiB, MiB, {}, std::pair(MiB, MiB)},
        {"5 MiB asked: 1 MiB given", 0, 5 * MiB, {}, std::pair<std::size_t, std::size_t>(0, MiB)},
        {"short at the end", size - 10, MiB, {}, std::pair<std::size_t, std::size_t>(size - 10, 10)},
        {"past the end: nothing", size + 7, MiB, {}, std::pair<std::size_t, std::size_t>(size, 0)},
        {"a failure after some reads: its error only", 0, MiB, 600'000, FileError::Changed},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Page page(ex);
      auto owned = std::make_unique<FakeFile>(ex, size);
      // Taken before the move below, since `owned` is null afterwards. The reader keeps the file
      // alive while the test still compares against its bytes.
      auto& file = *owned;
      file.fail_at = c.fail_at;
      auto reader = std::make_shared<RemoteFileReader>(ex, std::move(owned));
      co_await remote_read_task(reader, 42, c.offset, c.len, page.parts.sink);
      const auto frames = page.frames();
      CO_ASSERT(frames.size() == 1u);
      if (const auto* range = std::get_if<std::pair<std::size_t, std::size_t>>(&c.answer)) {
        EXPECT_EQ(frames[0], console::file_data_frame(42, ByteView(file.bytes(range->first, range->second))));
        // A data frame is 12 bytes longer than its data, so the cases that yield nothing still
        // answer with a frame of 12 bytes.
        EXPECT_EQ(frames[0].size(), 12 + range->second);
      } else {
        EXPECT_EQ(frames[0], console::file_data_frame(42, std::get<FileError>(c.answer)));
      }
    }
  });
}

TEST(RemoteRead, AnUnreachableReaderIsExpired) {
  run([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    Page page(ex);
    // The error stands in the reader's place, and the page still gets a frame with its request id,
    // 9, rather than silence.
    co_await remote_read_task(proto::Problem::of(proto::Problem::Kind::NoSession), 9, 0, 10, page.parts.sink);
    EXPECT_EQ(page.frames(), std::vector<Bytes>{console::file_data_frame(9, FileError::Expired)});
  });
}

TEST(RemoteRead, ReadsOfOneFileRunOneAfterTheOtherInTheirOrder) {
  run([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<void> {
    Page page(ex);
    auto owned = std::make_unique<FakeFile>(ex, 2 * MiB);
    auto& file = *owned;
    // Position 0 already meets the gate, so the first read stops before it copies anything.
    file.gate_at = 0;
    auto reader = std::make_shared<RemoteFileReader>(ex, std::move(owned));
    base::TaskGroup tasks(ex);
    tasks.spawn(remote_read_task(reader, 1, 0, MiB, page.parts.sink), "first");
    tasks.spawn(remote_read_task(reader, 2, MiB, MiB, page.parts.sink), "second");
    CO_ASSERT(co_await until([&] { return !file.seeks.empty(); }));
    // Gives the second task time to seek if nothing held it back; without the pause the check
    // below could pass too early.
    co_await quic::test::sleep(3ms);
    EXPECT_EQ(file.seeks, std::vector<std::uint64_t>{0}) << "the second waits for the first";
    file.open_gate();
    std::vector<Bytes> frames;
    EXPECT_TRUE(co_await until([&] {
      // Frames may arrive over several polls and each poll empties the queue, so they are gathered
      // outside the condition.
      for (auto& f : page.frames()) frames.push_back(std::move(f));
      return frames.size() >= 2;
    }));
    EXPECT_EQ(frames, (std::vector<Bytes>{console::file_data_frame(1, ByteView(file.bytes(0, MiB))),
                                          console::file_data_frame(2, ByteView(file.bytes(MiB, MiB)))}));
  });
}

TEST(RemoteList, TheReplyAlwaysHoldsEntriesAndError) {
  const files::Entries entries{
      FileEntry{{"a.txt"}, FileKind::File, 5, 1000, {}},
      FileEntry{{"sub", "ln"}, FileKind::Link, 0, {}, "../a.txt"},
      FileEntry{{"odd"}, FileKind{7}, 1, {}, {}},
  };
  // A missing mtime is written as null but a missing target leaves its key out. Kinds and errors
  // without a name, 7 and 42 here, go out as plain numbers.
  EXPECT_EQ(remote_listing_json(entries).dump(),
            R"({"entries":[{"kind":"file","mtime":1000,"path":["a.txt"],"size":5},)"
            R"({"kind":"link","mtime":null,"path":["sub","ln"],"size":0,"target":"../a.txt"},)"
            R"({"kind":7,"mtime":null,"path":["odd"],"size":1}],"error":null})");
  EXPECT_EQ(remote_listing_json(std::unexpected(FileError::NotFound)).dump(), R"({"entries":[],"error":"notFound"})");
  EXPECT_EQ(remote_listing_json(std::unexpected(FileError{42})).dump(), R"({"entries":[],"error":42})");
}

}  // namespace
}  // namespace quillet::link::controller

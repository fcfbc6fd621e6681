/*
 * Checks the console file source and its readers against a page that the test plays itself. A call
 * that has to wait runs on a thread of its own, while the test takes the JSON request from the
 * sink's queue and completes it by its req number. The requests wait on a manual clock, so a
 * timeout is reached by advancing it and not by sitting it out. Many tests end by checking that
 * the queue is empty, which shows that nothing more was asked.
 */
#include "quillet/link/console/file_source.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillet::link::console {
namespace {

using namespace std::chrono_literals;
using proto::FileEntry;
using proto::FileError;
using proto::FileKind;

constexpr std::size_t MiB = 1'048'576;

FileEntry file(std::string name, std::uint64_t size) { return FileEntry{{std::move(name)}, FileKind::File, size, 7, {}}; }
FileEntry dir(std::string name) { return FileEntry{{std::move(name)}, FileKind::Dir, 0, {}, {}}; }

// A page on the test's thread: it sees each request the source sends and
// answers it through the requests, while the source's call blocks on a
// thread of its own, as on the files pool.
struct Page {
  boost::asio::io_context io;
  base::ManualClock clock;
  ConsoleSinkParts parts = make_console_sink(io.get_executor());
  std::shared_ptr<ConsoleRequests> requests = std::make_shared<ConsoleRequests>(io.get_executor(), parts.sink, clock);

  // The next request, within a generous bound.
  nlohmann::json next() {
    // The system clock, not the page's manual one: a request that never comes ends the wait after
    // 30 real seconds instead of hanging the test.
    auto frame = parts.queue.recv_until(base::system_clock(), base::system_clock().now() + 30s);
    if (!frame) return nullptr;
    return nlohmann::json::parse(frame->frame.text);
  }
  bool idle() { return parts.queue.queued() == 0; }
  void answer(const nlohmann::json& request, Bytes bytes) {
    requests->complete(request["req"].get<std::uint32_t>(), ConsoleAnswer{ConsoleAnswer::Data{std::move(bytes)}});
  }
  void fail(const nlohmann::json& request, FileError error) {
    requests->complete(request["req"].get<std::uint32_t>(), ConsoleAnswer{ConsoleAnswer::Data{error}});
  }
  void listed(const nlohmann::json& request, ConsoleAnswer::Listed listed) {
    requests->complete(request["req"].get<std::uint32_t>(), ConsoleAnswer{std::move(listed)});
  }
  // Runs `f` as the files pool would.
  template <class F>
  auto blocking(F f) {
    // A real thread is needed: the call blocks until the test's thread has answered, so running it
    // in place would leave nobody to answer.
    return std::async(std::launch::async, std::move(f));
  }
};

// Keeps only the reader, null when the open failed; tests that look at the entry or the error call
// source.open themselves.
std::unique_ptr<files::FileReader> open(ConsoleFileSource& source, const proto::FilePath& path, std::uint64_t offset = 0) {
  auto opened = source.open(path, offset);
  return opened ? std::move(opened->reader) : nullptr;
}

TEST(ConsoleFileSource, ReadsAFileOneMebibyteAtATimeUntilItsSize) {
  Page page;
  ConsoleFileSource source({file("x.bin", 3 * MiB)}, page.requests);
  auto reader = open(source, {"x.bin"});
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> buffer(4 * MiB);
  // The buffer could take 4 MiB, yet each request asks for 1 MiB, so the 3 MiB file takes three
  // rounds, at 0, 1 and 2 MiB.
  for (std::uint64_t offset : {0ul, MiB, 2 * MiB}) {
    auto read = page.blocking([&] { return reader->read(buffer); });
    const auto request = page.next();
    EXPECT_EQ(request, (nlohmann::json{{"type", "fileRead"}, {"req", request["req"]}, {"path", {"x.bin"}},
                                        {"offset", offset}, {"len", MiB}}));
    // Each chunk is filled with its own number, 0, 1 or 2, so the last byte checked below shows
    // that this chunk reached the buffer.
    page.answer(request, Bytes(MiB, static_cast<std::uint8_t>(offset / MiB)));
    EXPECT_EQ(read.get(), MiB);
    EXPECT_EQ(buffer[MiB - 1], offset / MiB);
  }
  // Can run on the test's own thread because it returns before asking; a request here would have
  // nobody to answer it.
  EXPECT_EQ(reader->read(buffer), 0u) << "at the end: no request";
  EXPECT_TRUE(page.idle());
}

TEST(ConsoleFileSource, TheRequestNumbersStartAtOneAndGrow) {
  Page page;
  ConsoleFileSource source({file("a", 10)}, page.requests);
  auto reader = open(source, {"a"});
  std::array<std::uint8_t, 4> buffer{};
  for (std::uint32_t expected : {1u, 2u}) {
    auto read = page.blocking([&] { return reader->read(buffer); });
    const auto request = page.next();
    EXPECT_EQ(request["req"], expected);
    page.answer(request, Bytes{1, 2, 3, 4});
    EXPECT_EQ(read.get(), 4u);
  }
}

// What a read gives for what the page answers.
TEST(ConsoleFileSource, EachAnswerOfThePageMakesItsRead) {
  struct Case {
    std::string name;
    std::size_t buffer;
    std::function<void(Page&, const nlohmann::json&)> answer;
    files::FileResult<std::size_t> result;
    // Shows where the first read left the position: 0 means the end was reached, 1 means another
    // request went out.
    files::FileResult<std::size_t> then;  // the next read, answered with 1 byte
  };
  // The file is 1,500,000 bytes long. With a 1 MiB buffer the position stops at 1,048,576 and the
  // next read still asks. With a 4 MiB buffer the 2 MiB answer is copied whole, the position
  // becomes 2,097,152, and the next read gives 0 unasked. Errors and empty answers leave the
  // position at 0, so the next read asks again.
  const std::vector<Case> cases{
      {"2 MiB into a 1 MiB buffer: the rest dropped", MiB, [](Page& p, const auto& r) { p.answer(r, Bytes(2 * MiB)); },
       MiB, 1},
      {"2 MiB into a 4 MiB buffer: all taken, past the end", 4 * MiB,
       [](Page& p, const auto& r) { p.answer(r, Bytes(2 * MiB)); }, 2 * MiB, 0},
      {"fewer bytes: a short read", 4 * MiB, [](Page& p, const auto& r) { p.answer(r, Bytes(10)); }, 10, 1},
      {"no bytes: a read of 0", 4 * MiB, [](Page& p, const auto& r) { p.answer(r, {}); }, 0, 1},
      {"denied stays denied", MiB, [](Page& p, const auto& r) { p.fail(r, FileError::Denied); },
       std::unexpected(FileError::Denied), 1},
      {"notFound: the console didn't give the file", MiB, [](Page& p, const auto& r) { p.fail(r, FileError::NotFound); },
       std::unexpected(FileError::Io), 1},
      {"an unnamed error", MiB, [](Page& p, const auto& r) { p.fail(r, FileError{42}); },
       std::unexpected(FileError::Io), 1},
      {"a listing for a read", MiB, [](Page& p, const auto& r) { p.listed(r, {}); }, std::unexpected(FileError::Io), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    ConsoleFileSource source({file("f", 1'500'000)}, page.requests);
    auto reader = open(source, {"f"});
    std::vector<std::uint8_t> buffer(c.buffer);
    auto read = page.blocking([&] { return reader->read(buffer); });
    c.answer(page, page.next());
    EXPECT_EQ(read.get(), c.result);
    auto then = page.blocking([&] { return reader->read(buffer); });
    // A next read that expects 0 sends no request, so calling next() for it would only run out its
    // 30 seconds.
    if (c.then != files::FileResult<std::size_t>(0)) page.answer(page.next(), Bytes{9});
    EXPECT_EQ(then.get(), c.then);
    EXPECT_TRUE(page.idle());
  }
}

TEST(ConsoleFileSource, NestedFilesOpenOnlyOnceTheirFolderWasListed) {
  Page page;
  ConsoleFileSource source({dir("A"), file("x.txt", 50)}, page.requests);
  // A is an offered item, but that alone doesn't make b.txt in it known.
  EXPECT_EQ(source.open({"A", "b.txt"}, 0).error(), FileError::NotFound);

  auto list = page.blocking([&] { return source.list({"A"}); });
  const auto request = page.next();
  EXPECT_EQ(request, (nlohmann::json{{"type", "fileList"}, {"req", request["req"]}, {"path", {"A"}}}));
  page.listed(request, {{file("b.txt", 5)}, {}});
  EXPECT_EQ(list.get(), std::vector{file("b.txt", 5)});

  // The listing named the file just b.txt; it was stored with the folder in front, so the full
  // path finds it now. The entry that comes back has the bare name again.
  auto opened = source.open({"A", "b.txt"}, 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->entry, file("b.txt", 5));
  EXPECT_EQ(source.open({"b.txt"}, 0).error(), FileError::NotFound) << "a listed name isn't an item";
  EXPECT_EQ(source.open({"A", "c.txt"}, 0).error(), FileError::NotFound);
  EXPECT_EQ(source.open({}, 0).error(), FileError::NotFound);

  // Past the end: the first read gives 0 without asking.
  auto past = open(source, {"x.txt"}, 100);
  // Opening at 100 in a file of 50 bytes works; only the read notices that nothing is left.
  std::array<std::uint8_t, 8> buffer{};
  EXPECT_EQ(past->read(buffer), 0u);
  EXPECT_TRUE(page.idle());
}

TEST(ConsoleFileSource, OfTwoItemsAlikeTheFirstOpens) {
  Page page;
  ConsoleFileSource source({file("same", 1), file("same", 2)}, page.requests);
  EXPECT_EQ(source.open({"same"}, 0)->entry.size, 1u);
}

TEST(ConsoleFileSource, AListingGivesThePagesErrorOrClosed) {
  struct Case {
    std::string name;
    std::function<void(Page&, const nlohmann::json&)> answer;
    FileError error;
  };
  // The first answer carries both an entry and an error. The error wins and the entry must not be
  // remembered, which the open after each case confirms.
  const std::vector<Case> cases{
      {"the page's error", [](Page& p, const auto& r) { p.listed(r, {{file("ignored", 1)}, FileError::Denied}); },
       FileError::Denied},
      {"a data frame for a listing", [](Page& p, const auto& r) { p.answer(r, Bytes{1}); }, FileError::Closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    ConsoleFileSource source({dir("A")}, page.requests);
    auto list = page.blocking([&] { return source.list({"A"}); });
    c.answer(page, page.next());
    EXPECT_EQ(list.get().error(), c.error);
    EXPECT_EQ(source.open({"A", "ignored"}, 0).error(), FileError::NotFound);
  }
}

TEST(ConsoleFileSource, AnUnansweredRequestEndsAfterAMinuteAndItsLateAnswerIsDropped) {
  Page page;
  ConsoleFileSource source({dir("A"), file("f", 10)}, page.requests);
  auto reader = open(source, {"f"});
  std::array<std::uint8_t, 8> buffer{};
  auto list = page.blocking([&] { return source.list({"A"}); });
  auto read = page.blocking([&] { return reader->read(buffer); });
  // Two threads send these, so either may come first; the test must not rely on which is the
  // listing and which the read.
  const auto first = page.next();
  const auto second = page.next();
  while (page.clock.sleepers() < 2) std::this_thread::sleep_for(1ms);
  // Both calls are asleep on the manual clock by now, so this advance counts for both. One
  // millisecond before the limit they must still be waiting.
  page.clock.advance(kRequestWait - 1ms);
  EXPECT_EQ(page.requests->waiting(), 2u);
  page.clock.advance(1ms);
  // The same timeout shows differently: a listing without an answer is Closed, a read without one
  // is Io.
  EXPECT_EQ(list.get().error(), FileError::Closed);
  EXPECT_EQ(read.get().error(), FileError::Io);
  EXPECT_EQ(page.requests->waiting(), 0u);
  page.answer(first, Bytes{1});  // nobody waits: dropped
  page.answer(second, Bytes{1});
  // No request ever had the number 999; an answer to it has to be dropped like the late ones.
  page.requests->complete(999, std::variant<ByteView, FileError>(FileError::Io));
}

TEST(ConsoleFileSource, ARequestThatCantBeQueuedOrComesAfterTheEndFailsAtOnce) {
  Page page;
  ConsoleFileSource source({dir("A"), file("f", 10)}, page.requests);
  auto reader = open(source, {"f"});
  std::array<std::uint8_t, 8> buffer{};
  // Pings fill the queue to its last frame, so the next request is refused. The calls below run
  // without a thread, as a refusal returns at once.
  for (std::size_t i = 0; i < kSinkQueueFrames; ++i) ASSERT_TRUE(page.parts.sink.try_queue(OutgoingFrame::ping()));
  EXPECT_EQ(source.list({"A"}).error(), FileError::Closed);
  EXPECT_EQ(reader->read(buffer).error(), FileError::Io);

  // The queue is emptied first, so that the failures after close() come from the closing and not
  // from a full queue.
  while (page.parts.queue.try_recv()) {
  }
  page.requests->close();
  EXPECT_EQ(source.list({"A"}).error(), FileError::Closed);
  EXPECT_EQ(reader->read(buffer).error(), FileError::Io);
  EXPECT_TRUE(page.idle());
  EXPECT_EQ(page.requests->waiting(), 0u);
}

TEST(ConsoleFileSource, ClosingEndsTheRequestsThatWait) {
  Page page;
  ConsoleFileSource source({dir("A")}, page.requests);
  auto list = page.blocking([&] { return source.list({"A"}); });
  (void)page.next();
  // The listing's request has been taken off the queue, so the call is past sending when the
  // closing reaches it.
  page.requests->close();
  EXPECT_EQ(list.get().error(), FileError::Closed);
}

}  // namespace
}  // namespace quillet::link::console

// Line framing over a real socket pair: what comes out whole, and what ends
// the connection.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "quillet/app/service/pipe_lines.hpp"
#include "quillet/base/select.hpp"
#include "quillet/base/task.hpp"

namespace quillet::service {
namespace {

using Socket = boost::asio::local::stream_protocol::socket;

// Writes `bytes` (in the given pieces), closes, and reads every line.
struct Outcome {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};

// Both coroutines run on one io_context and one thread, so io.run() returns only when writer and
// reader have ended; the locals they capture live until then.
Outcome run(const std::vector<std::string>& pieces) {
  boost::asio::io_context io;
  Socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  Outcome out;
  auto writer = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    for (const std::string& p : pieces) {
      auto [ec, n] = co_await boost::asio::async_write(a, boost::asio::buffer(p),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      // A write fails once the reader has given up and closed `b`; the remaining pieces then have
      // nobody to read them.
      if (ec) break;
    }
    // The close gives the reader its end of stream, which also ends a last line without LF.
    // Without it the reader would wait for more and io.run() wouldn't return.
    a.close();
  });
  auto reader = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    LineReader<Socket> lines(b);
    for (;;) {
      auto line = co_await lines.next();
      if (!line) {
        out.error = line.error().message();
        // Closing this end makes a writer blocked on a full socket buffer fail. Otherwise it could
        // wait forever for a reader that has left, for instance in the middle of an over-long
        // line.
        b.close();
        co_return;
      }
      // Success without a line is the end of the stream. An empty line is a present but empty
      // string, so it goes into the list.
      if (!*line) co_return;
      out.lines.push_back(std::move(**line));
    }
  });
  io.run();
  return out;
}

TEST(PipeLinesTest, SplitsLinesAndEndsOnBadData) {
  const std::string big(100 * 1000, 'x');
  const std::string too_long(kMaxLine + 1, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    std::optional<std::string> error;
  };
  // The LF and at most one CR before it are taken off, so "one\r\r\n" gives "one\r". That CR
  // doesn't count towards the limit: 4 MiB of text plus CRLF passes, one more byte of text ends
  // the reading. Lines before a bad one are kept.
  const Case cases[] = {
      {"CRLF", {"a\r\nb\n"}, {"a", "b"}, std::nullopt},
      {"a last line without LF", {"a\nlast"}, {"a", "last"}, std::nullopt},
      {"a long line across reads", {big.substr(0, 5000), big.substr(5000) + "\nz\n"}, {big, "z"}, std::nullopt},
      {"two lines in one read, only one CR dropped", {"one\r\r\ntwo\n"}, {"one\r", "two"}, std::nullopt},
      {"an empty line stays a line", {"\n"}, {""}, std::nullopt},
      {"bad UTF-8", {"ok\n\xff\xfe\nnever\n"}, {"ok"}, "invalid data: a line that isn't UTF-8"},
      {"a line of 4 MiB + 1", {too_long + "\n"}, {}, "line longer than 4 MiB"},
      {"a line of 4 MiB", {std::string(kMaxLine, 'y') + "\r\n"}, {std::string(kMaxLine, 'y')}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run(c.pieces);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(PipeLinesTest, WriteLineWritesTheLineAndItsLineFeed) {
  boost::asio::io_context io;
  Socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  std::optional<std::string> got;
  auto task = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    auto written = co_await write_line(a, R"({"type":"newCode"})");
    EXPECT_TRUE(written);
    a.close();
    LineReader<Socket> lines(b);
    auto line = co_await lines.next();
    if (line && *line) got = **line;
  });
  io.run();
  EXPECT_EQ(got, R"({"type":"newCode"})");
}

TEST(PipeLinesTest, AWaitThatLosesASelectLosesNoLine) {
  boost::asio::io_context io;
  Socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  std::vector<std::string> got;
  auto task = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    LineReader<Socket> lines(b);
    for (int i = 0; i < 50; ++i) {
      const std::string text = std::to_string(i);
      auto writing = write_line(a, text);
      auto written = co_await std::move(writing);
      EXPECT_TRUE(written);
      // The line is there, and so is the other branch: either may win.
      std::vector<base::Awaitable<int>> waits;
      // The reader comes in as a parameter, not a capture: the closure is gone after this
      // statement, while the coroutine's frame keeps its parameters.
      waits.push_back([](LineReader<Socket>& r) -> base::Awaitable<int> {
        co_await r.ready();
        co_return 0;
      }(lines));
      waits.push_back([]() -> base::Awaitable<int> { co_return 1; }());
      auto selecting = base::select(std::move(waits));
      (void)co_await std::move(selecting);
      // Whichever branch won, the line must still be here. Had the wait swallowed it, this would
      // hang, since the next line is written only in the next round.
      auto line = co_await lines.next();
      if (line && *line) got.push_back(**line);
    }
  });
  io.run();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace quillet::service

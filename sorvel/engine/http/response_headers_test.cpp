/*
 * Feeds header lines and header values to the parsers and checks what is kept, with the stress on
 * malformed and boundary input. The ResponseHeaders tests go through Feed, while the others call
 * the free functions directly.
 */
#include "sorvel/engine/http/response_headers.hpp"

#include <gtest/gtest.h>

namespace sorvel::engine {
namespace {

TEST(ResponseHeaders, AStatusLineStartsAFreshAnswer) {
  ResponseHeaders h;
  for (const char* line : {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "Content-Length: 5\r\n", "ETag: \"x\"\r\n",
                           "\r\n"}) {
    h.Feed(line);
  }
  EXPECT_EQ(h.status(), 302);
  EXPECT_TRUE(h.complete());
  EXPECT_EQ(h.location(), "/b");
  // The same object goes on to a second answer, this time with lower-case names and extra blanks
  // around a value; no blank line follows, so complete() must be false again.
  for (const char* line : {"HTTP/1.1 206 Partial Content\r\n", "content-range:  bytes 5-9/10 \r\n",
                           "last-modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"}) {
    h.Feed(line);
  }
  EXPECT_EQ(h.status(), 206);
  EXPECT_EQ(h.statusText(), "206");
  EXPECT_FALSE(h.complete());
  // These three came with the 302 and aren't repeated by the 206, so they must be gone.
  EXPECT_EQ(h.location(), std::nullopt);
  EXPECT_EQ(h.contentLength(), std::nullopt);
  EXPECT_EQ(h.etag(), std::nullopt);
  EXPECT_EQ(h.contentRange(), "bytes 5-9/10");
  EXPECT_EQ(h.lastModified(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(ResponseHeaders, StatusLinesAndLengthsFromOutside) {
  const struct {
    const char* status_line;
    int status;
  } statuses[] = {{"HTTP/2 404 \r\n", 404}, {"HTTP/1.1 2000 x\r\n", 0}, {"HTTP/1.1\r\n", 0},
                  {"HTTP/1.0 20x\r\n", 0}, {"HTTP/1.1 002 x\r\n", 0}};
  for (const auto& c : statuses) {
    ResponseHeaders h;
    h.Feed(c.status_line);
    EXPECT_EQ(h.status(), c.status) << c.status_line;
  }
  const struct {
    const char* value;
    // 9223372036854775807 is 2^63 − 1, the last length accepted. One more still fits 64 unsigned
    // bits but is refused by the bound, while the twenty nines already fail in from_chars.
    std::optional<std::uint64_t> length;
  } lengths[] = {{" 12 ", 12},   {"", std::nullopt},   {"abc", std::nullopt}, {"12abc", 12},
                 {"-1", std::nullopt}, {"99999999999999999999", std::nullopt}, {"9223372036854775808", std::nullopt},
                 {"9223372036854775807", 9223372036854775807ull}};
  for (const auto& c : lengths) {
    ResponseHeaders h;
    h.Feed(std::string("Content-Length:") + c.value + "\r\n");
    EXPECT_EQ(h.contentLength(), c.length) << c.value;
  }
}

TEST(ContentRangeTotal, TakesTheNumberAfterTheLastSlash) {
  const struct {
    const char* value;
    // A total of 0 counts as none, like "*", and blanks after the slash are skipped.
    std::optional<std::uint64_t> total;
  } cases[] = {{"bytes 0-9/10", 10},  {"bytes 0-9/*", std::nullopt}, {"bytes */0", std::nullopt},
               {"bytes 0-9/0", std::nullopt}, {"bytes 0-9", std::nullopt}, {"bytes 0-9/ 12", 12},
               {"a/b/7", 7}, {"bytes 0-9/x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ContentRangeTotal(c.value), c.total) << c.value;
}

TEST(ParseHttpDate, ReadsTheThreeDateForms) {
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    // The three forms write the same instant, so one number serves them all.
    EXPECT_EQ(ParseHttpDate(text), 784111777) << text;
  }
  EXPECT_EQ(ParseHttpDate("yesterday"), std::nullopt);
  EXPECT_EQ(ParseHttpDate(""), std::nullopt);
}

}  // namespace
}  // namespace sorvel::engine

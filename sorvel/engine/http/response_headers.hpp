// What the launcher reads of an answer's header lines, as libcurl hands them
// over one by one: all of it comes from the server, so every number is
// checked and bounded.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace sorvel::engine {

class ResponseHeaders {
 public:
  // One line, its CR LF included or not. A status line starts a new answer
  // (a redirect's, then the next one's) and forgets the previous one's fields.
  void Feed(std::string_view line);

  // The status code of the latest status line, 0 before one, and its
  // digits as sent.
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] const std::string& statusText() const { return statusText_; }
  // Whether the blank line that ends the latest answer's headers came.
  [[nodiscard]] bool complete() const { return complete_; }
  [[nodiscard]] const std::optional<std::string>& location() const { return location_; }
  // The leading decimal digits of Content-Length; none when absent, empty or
  // past 2^63 − 1.
  [[nodiscard]] std::optional<std::uint64_t> contentLength() const { return contentLength_; }
  [[nodiscard]] const std::optional<std::string>& contentRange() const { return contentRange_; }
  [[nodiscard]] const std::optional<std::string>& etag() const { return etag_; }
  [[nodiscard]] const std::optional<std::string>& lastModified() const { return lastModified_; }

 private:
  int status_ = 0;
  std::string statusText_;
  bool complete_ = false;
  std::optional<std::string> location_;
  std::optional<std::uint64_t> contentLength_;
  std::optional<std::string> contentRange_;
  std::optional<std::string> etag_;
  std::optional<std::string> lastModified_;
};

// The leading decimal digits of `text` after blanks; none without a digit
// or past 2^63 − 1.
[[nodiscard]] std::optional<std::uint64_t> LeadingNumber(std::string_view text);
// The whole size after the last '/' of a Content-Range value ("bytes 0-9/10"
// gives 10); none for "*", 0, or anything but a number.
[[nodiscard]] std::optional<std::uint64_t> ContentRangeTotal(std::string_view value);
// The first byte of a Content-Range value ("bytes 5-9/10" gives 5); none
// for "bytes */10" or anything but a range.
[[nodiscard]] std::optional<std::uint64_t> ContentRangeFirst(std::string_view value);
// An HTTP date (the forms RFC 9110 allows) as seconds since 1970.
[[nodiscard]] std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace sorvel::engine

/*
 * Gathers the header fields of the latest answer from lines fed one by one, and parses the
 * numbers, ranges and dates in them. Feed knows three kinds of line: a status line wipes the
 * object, a blank one marks the headers complete, and the rest split at their first colon.
 * Content-Length becomes a number at once, while Content-Range and Last-Modified stay text for the
 * free functions. Unreadable input gives no value, not an error.
 */
#include "sorvel/engine/http/response_headers.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace sorvel::engine {
namespace {

constexpr std::size_t kDateLimit = 128;  // longer than any date form

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool name_is(std::string_view name, std::string_view wanted) {
  return std::ranges::equal(name, wanted, [](char a, char b) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

}  // namespace

std::optional<std::uint64_t> LeadingNumber(std::string_view text) {
  text = trim_blanks(text);
  std::uint64_t value = 0;
  // An unsigned from_chars takes no sign, so "-1" fails, and a number past 64 bits is an error
  // instead of wrapping. It stops at the first other character: "12abc" gives 12.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ContentRangeTotal(std::string_view value) {
  const auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto total = LeadingNumber(value.substr(slash + 1));
  if (!total || *total == 0) return std::nullopt;
  return total;
}

std::optional<std::uint64_t> ContentRangeFirst(std::string_view value) {
  value = trim_blanks(value);
  if (value.starts_with("bytes")) value = trim_blanks(value.substr(5));
  const auto dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view digits = value.substr(0, dash);
  // LeadingNumber alone would read "5x-9/10" as 5, so the whole part before the dash must be
  // digits.
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return LeadingNumber(digits);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  text = trim_blanks(text);
  if (text.empty() || text.size() > kDateLimit) return std::nullopt;
  // The view may not end in a NUL, which curl_getdate needs.
  const std::string nul_ended(text);
  const std::time_t t = curl_getdate(nul_ended.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  return t;
}

void ResponseHeaders::Feed(std::string_view line) {
  // The reset comes before any parsing, so a redirect's Location can't leak into the next answer,
  // and a malformed status line leaves status 0.
  if (line.starts_with("HTTP/")) {
    *this = {};
    // "HTTP/1.1 206 Partial Content": the code is the three digits after the
    // blank, the first of them not 0.
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    const std::string_view rest = trim_blanks(line.substr(blank + 1));
    const std::string_view digits = rest.substr(0, std::min(rest.find(' '), rest.size()));
    int code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // "20x" stops early, "2000" is too long and "002" is below 100; each leaves the status at 0.
    if (ec == std::errc{} && end == digits.data() + digits.size() && digits.size() == 3 && code >= 100) {
      status_ = code;
      statusText_ = std::string(digits);
    }
    return;
  }
  if (trim_blanks(line).empty()) {
    complete_ = true;
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (name_is(name, "Content-Length")) {
    // A repeated header replaces the earlier value, and an unreadable repeat clears it.
    contentLength_ = value.empty() ? std::nullopt : LeadingNumber(value);
  } else if (name_is(name, "Content-Range")) {
    contentRange_ = std::string(value);
  } else if (name_is(name, "ETag")) {
    etag_ = std::string(value);
  } else if (name_is(name, "Last-Modified")) {
    lastModified_ = std::string(value);
  } else if (name_is(name, "Location")) {
    location_ = std::string(value);
  }
}

}  // namespace sorvel::engine

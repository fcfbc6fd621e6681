/*
 * Keeps one refusal per folder as a text line: the ETag, a space and the seconds since the clock's
 * epoch. RecordRefusedBuild replaces the line; RefusedUntil reads it back and gives a time only
 * for the same ETag within the waiting period. A missing, oversized or unparsable record counts as
 * no refusal.
 */
#include "sorvel/engine/startup/refused_build.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "sorvel/platform/fd.hpp"
#include "sorvel/platform/files.hpp"

namespace sorvel::engine {
namespace {

constexpr std::size_t kRecordLimit = 512;

// A small record, never written through a link planted at its name.
void write_small_record(const std::string& path, std::string_view text) {
  ::unlink(path.c_str());
  (void)platform::write_new_file(path, text);
}

std::string read_small_record(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {};
  char buf[kRecordLimit];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  // A full buffer may hold a truncated record, so 511 bytes is the longest accepted.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

void RecordRefusedBuild(const std::string& folder, std::string_view etag, quillet::base::SystemTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  write_small_record(folder + std::string(kRefusedRecordName), fmt::format("{} {}\n", etag, seconds));
}

std::optional<quillet::base::SystemTime> RefusedUntil(const std::string& folder, std::string_view etag,
                                                      quillet::base::SystemTime now) {
  const std::string text = read_small_record(folder + std::string(kRefusedRecordName));
  const auto space = text.find(' ');
  // Without the empty check, a record starting with a space would match an empty ETag.
  if (etag.empty() || space == std::string::npos || std::string_view(text).substr(0, space) != etag) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  const char* first = text.data() + space + 1;
  const char* last = text.data() + text.size();
  // Parsing stops at the trailing newline, which is not an error.
  if (std::from_chars(first, last, seconds).ec != std::errc()) return std::nullopt;
  const quillet::base::SystemTime refused{std::chrono::seconds(seconds)};
  // Refused at 1000 s, a build is held back until 87400 s: at 87399 it still is, at 87400 no
  // longer.
  const auto until = refused + kRefusedFor;
  // A record far ahead of now (a clock set back) holds nothing back.
  if (now >= until || refused > now + kRefusedFor) return std::nullopt;
  return until;
}

}  // namespace sorvel::engine

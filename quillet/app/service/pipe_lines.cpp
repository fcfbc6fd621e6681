/*
 * Buffers bytes and hands them out as checked lines. feed appends and bounds the unfinished line,
 * next cuts off one line a call, and finish returns all that remains as a single line, so next
 * must be called until it gives none before finish.
 */
#include "quillet/app/service/pipe_lines.hpp"

#include "quillet/base/utf8.hpp"

namespace quillet::service {
namespace {

base::Result<std::string> checked(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLine) return base::fail("line longer than 4 MiB");
  if (!base::is_valid_utf8(line)) return base::fail("invalid data: a line that isn't UTF-8");
  return line;
}

}  // namespace

base::Result<void> LineSplitter::feed(std::string_view bytes) {
  if (failed_) return base::fail("line longer than 4 MiB");
  pending_.append(bytes);
  // Only the bytes after the last line feed count towards the bound; the
  // new bytes alone tell where that is.
  const std::size_t last = bytes.rfind('\n');
  // With "ab\ncd" the line feed is at 2, so 5 - 2 - 1 = 2 bytes are open, whatever was open
  // before.
  open_ = last == std::string_view::npos ? open_ + bytes.size() : bytes.size() - last - 1;
  if (open_ > kMaxLine + 1) {  // room for a carriage return
    failed_ = true;
    return base::fail("line longer than 4 MiB");
  }
  return {};
}

base::Result<std::optional<std::string>> LineSplitter::next() {
  const std::size_t end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    // The next search starts here, so a long line arriving in parts isn't searched from its
    // beginning each time.
    scanned_ = pending_.size();
    return std::optional<std::string>{};
  }
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  scanned_ = 0;
  auto ok = checked(std::move(line));
  if (!ok) return std::unexpected(std::move(ok).error());
  return std::optional<std::string>(std::move(*ok));
}

base::Result<std::optional<std::string>> LineSplitter::finish() {
  if (pending_.empty()) return std::optional<std::string>{};
  auto ok = checked(std::exchange(pending_, {}));
  scanned_ = 0;
  if (!ok) return std::unexpected(std::move(ok).error());
  return std::optional<std::string>(std::move(*ok));
}

}  // namespace quillet::service

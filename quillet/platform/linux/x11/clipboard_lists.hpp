// The forms in which X clients pass copied files and text through a
// selection, read and written without a server: `text/uri-list`, the GNOME
// file managers' `x-special/gnome-copied-files`, Latin-1 STRING, and the
// pieces of an INCR transfer. All of it is outside input: whatever another
// client put on the clipboard.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/bytes.hpp"

namespace quillet::platform::x11 {

// The local paths of a `text/uri-list`: lines end with CRLF or LF, lines
// starting with '#' are comments. Only `file:` URIs whose host is empty,
// "localhost" or `own_host` count; they are percent-decoded to the path's
// bytes, and a path that isn't absolute or holds a NUL is skipped like any
// other entry that isn't ours. In list order.
[[nodiscard]] std::vector<std::string> read_uri_list(std::string_view text, std::string_view own_host);

// The paths of `x-special/gnome-copied-files`: "copy" or "cut" on the first
// line, then one URI a line, read as above. None when the first line is
// neither.
[[nodiscard]] std::optional<std::vector<std::string>> read_gnome_copied_files(std::string_view text,
                                                                              std::string_view own_host);

// "file://" and the path percent-encoded, everything but unreserved
// characters and '/' escaped.
[[nodiscard]] std::string file_uri(std::string_view path);
// One URI a line, each ending with CRLF.
[[nodiscard]] std::string write_uri_list(const std::vector<std::string>& paths);
// "copy", then one URI a line, LF between lines.
[[nodiscard]] std::string write_gnome_copied_files(const std::vector<std::string>& paths);

// STRING is ISO-8859-1: every byte is the code point of its value.
[[nodiscard]] std::string latin1_to_utf8(ByteView bytes);

// Puts an INCR transfer back together, chunk by chunk. The size the owner
// claims at the start is never trusted: the parts are kept only up to
// `limit` bytes, and one more byte ends the transfer as too large.
class IncrAssembler {
 public:
  enum class Step { more, done, too_large };

  explicit IncrAssembler(std::size_t limit) : limit_(limit) {}
  // A zero-length chunk ends the transfer.
  Step add(ByteView chunk);
  [[nodiscard]] const std::string& bytes() const { return bytes_; }
  [[nodiscard]] std::string take() && { return std::move(bytes_); }

 private:
  std::size_t limit_;
  std::string bytes_;
  bool over_ = false;
};

}  // namespace quillet::platform::x11

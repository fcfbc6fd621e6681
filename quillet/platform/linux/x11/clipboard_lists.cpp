/*
 * Converts between clipboard text and lists of local file paths, and gathers data that arrives in
 * pieces. Reading goes from for_each_line() through local_path() to percent_decode(); writing goes
 * through file_uri() for both list formats. The list functions hold no state, while IncrAssembler
 * keeps its bytes and a lasting "too large" mark between calls to add().
 */
#include "quillet/platform/linux/x11/clipboard_lists.hpp"

#include <algorithm>
#include <cctype>

namespace quillet::platform::x11 {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // std::tolower() is undefined for negative values other than EOF, hence the casts for bytes
    // from 0x80 up.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: in "%4" i + 2 equals the size 2 and decoding fails, while "%41"
    // passes and gives "A". One bad escape refuses the whole text.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The local path of one `file:` URI, or none when it isn't one of ours.
std::optional<std::string> local_path(std::string_view uri, std::string_view own_host) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size() || !equal_ignoring_case(uri.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    // An empty host, localhost and this machine's own name mean a local file. A file on another
    // host has no path here.
    if (!host.empty() && !equal_ignoring_case(host, "localhost") && !equal_ignoring_case(host, own_host)) {
      return std::nullopt;
    }
    // The slash itself stays, as the path's first character.
    rest.remove_prefix(slash);
  }
  auto path = percent_decode(rest);
  // Checked after decoding, because "%00" becomes a NUL only then and would cut the path short in
  // C calls.
  if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos) return std::nullopt;
  return path;
}

// Calls `f` with each line, its line end (CRLF or LF) taken off.
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A line end at the very end of the text gives no extra empty line: "a\r\nb\r\n" calls f with
    // "a" and "b" only.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
  }
}

std::vector<std::string> read_uris(std::string_view text, std::string_view own_host) {
  std::vector<std::string> paths;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line.starts_with('#')) return;
    // A URI that isn't a local file is dropped without an error, so the result can be shorter than
    // the list.
    if (auto path = local_path(line, own_host)) paths.push_back(std::move(*path));
  });
  return paths;
}

// The slash is included so that a path's separators stay as they are in the URI.
bool is_unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::vector<std::string> read_uri_list(std::string_view text, std::string_view own_host) {
  return read_uris(text, own_host);
}

std::optional<std::vector<std::string>> read_gnome_copied_files(std::string_view text, std::string_view own_host) {
  const auto end = text.find('\n');
  std::string_view first = text.substr(0, end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  // None means that the text isn't in this format; a lone "copy" gives an empty list instead. The
  // caller isn't told which of the two words it was.
  if (first != "copy" && first != "cut") return std::nullopt;
  return read_uris(end == std::string_view::npos ? std::string_view{} : text.substr(end + 1), own_host);
}

std::string file_uri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 15]);
    }
  }
  return uri;
}

std::string write_uri_list(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) text += file_uri(p) + "\r\n";
  return text;
}

std::string write_gnome_copied_files(const std::vector<std::string>& paths) {
  std::string text = "copy";
  // The line feed goes before each URI, so the text doesn't end in one.
  for (const auto& p : paths) text += "\n" + file_uri(p);
  return text;
}

std::string latin1_to_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Latin-1 values equal their code points, so two bytes are enough: 0xE9 gives 0xC0 | 3 =
      // 0xC3, then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

IncrAssembler::Step IncrAssembler::add(ByteView chunk) {
  // Stays in force once set, so even the empty chunk that ends a transfer can't make a refused one
  // look done.
  if (over_) return Step::too_large;
  if (chunk.empty()) return Step::done;
  // Subtracting avoids the overflow a sum could have, and add() never lets bytes_ grow past
  // limit_. With a limit of 10 and 8 bytes held, a chunk of 2 fits and one of 3 doesn't.
  if (chunk.size() > limit_ - bytes_.size()) {
    over_ = true;
    bytes_.clear();
    // clear() keeps the capacity; this asks for the memory back as well.
    bytes_.shrink_to_fit();
    return Step::too_large;
  }
  bytes_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  return Step::more;
}

}  // namespace quillet::platform::x11

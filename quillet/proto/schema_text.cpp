/*
 * Appends quoted text and byte lists to the end of a caller's string, leaving what it already
 * holds.
 */
#include "quillet/proto/schema_text.hpp"

namespace quillet::proto::detail {

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_byte_list(std::string& out, ByteView b) {
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("{}", b[i]);
  }
  out += ']';
}

}  // namespace quillet::proto::detail

/*
 * Converts between picture references as text and ImageString values. Parse reads key='value'
 * pairs from left to right, and ToString writes back only the optional fields that are set.
 */
#include "sorvel/skin/image_string.hpp"

#include <fmt/format.h>

namespace sorvel::skin {

ImageString ImageString::Parse(std::string_view text) {
  ImageString out;
  if (text.find('=') == std::string_view::npos) {
    out.file = text;
    return out;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    const auto eq = text.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string_view key = text.substr(i, eq - i);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    // Malformed text ends the parse but keeps the pairs already read: "file='a.png' dest=4" still
    // yields the file.
    if (eq + 1 >= text.size() || text[eq + 1] != '\'') break;
    const auto close = text.find('\'', eq + 2);
    if (close == std::string_view::npos) break;
    const std::string_view value = text.substr(eq + 2, close - eq - 2);
    if (key == "file") out.file = value;
    // An unreadable rectangle leaves dest unset. Unknown keys are passed over, and a repeated key
    // takes its last value.
    if (key == "dest") out.dest = parse_rect(value);
    if (key == "destscale") out.dest_scale = value == "true";
    i = close + 1;
  }
  return out;
}

std::string ImageString::ToString() const {
  std::string s = fmt::format("file='{}'", file);
  if (dest) s += fmt::format(" dest='{},{},{},{}'", dest->left, dest->top, dest->right, dest->bottom);
  if (dest_scale) s += fmt::format(" destscale='{}'", *dest_scale ? "true" : "false");
  return s;
}

}  // namespace sorvel::skin

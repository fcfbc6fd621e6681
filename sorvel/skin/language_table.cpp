/*
 * Loads language text into a map from ID to text and looks entries up by ID. Lines that do not
 * qualify are skipped without an error.
 */
#include "sorvel/skin/language_table.hpp"

#include <algorithm>

namespace sorvel::skin {
namespace {

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void LanguageTable::Load(std::string_view text) {
  entries_.clear();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte-order mark
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; the whole remainder is then consumed, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (std::count(line.begin(), line.end(), '=') != 1) continue;
    const auto eq = line.find('=');
    const std::string_view id = trimmed(line.substr(0, eq));
    if (id.empty() || id.find(';') != std::string_view::npos) continue;
    // Assignment lets a later line with the same ID replace an earlier one.
    entries_[std::string(id)] = trimmed(line.substr(eq + 1));
  }
}

std::string LanguageTable::Get(std::string_view id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? std::string() : it->second;
}

}  // namespace sorvel::skin

/*
 * Reads INI text into sections of keys and values and looks them up as text, with ReadIniInt to
 * turn a value into a number. Load makes the text valid UTF-8 and hands it to Parse, which adds to
 * what earlier calls left in `sections_`. An empty result from Get means that the key is absent,
 * since empty values aren't stored.
 */
#include "sorvel/engine/config/ini_document.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "quillet/base/utf8.hpp"
#include "sorvel/base/text.hpp"

namespace sorvel::engine {
namespace {

// Spaces from the front, then spaces from the back, then CRs from the back:
// spaces just before a CR stay.
std::string_view trim_ini(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

bool IniDocument::Load(std::string text) { return Parse(quillet::base::to_valid_utf8(text)); }

bool IniDocument::Parse(std::string_view text) {
  std::map<std::string, Section, std::less<>> parsed;
  std::string section;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a further '\n' `end` is npos and the rest is taken, so an unfinished last line
    // counts too.
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A header is what stands between the first '[' and the first ']'; a
    // line whose ']' comes first names no section.
    const auto open = line.find('[');
    const auto close = line.find(']');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
      section = std::string(line.substr(open + 1, close - open - 1));
    }
    // A header line is still read as a key: "[A]x=1" opens section A and stores "[A]x" in it.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim_ini(line.substr(0, equals));
    const std::string_view value = trim_ini(line.substr(equals + 1));
    // Keys before the first header or under "[]" are dropped. An empty value doesn't claim its
    // key, so a later filled one counts.
    if (section.empty() || key.empty() || value.empty()) continue;
    // The first value of a repeated key stays.
    parsed[section].try_emplace(std::string(key), std::string(value));
  }
  // Merged by whole sections: one that an earlier text has named gains no keys from this one.
  for (auto& [name, keys] : parsed) sections_.try_emplace(name, std::move(keys));
  return true;
}

std::string IniDocument::Get(std::string_view section, std::string_view key) const {
  const auto s = sections_.find(section);
  if (s == sections_.end()) return {};
  const auto k = s->second.find(key);
  return k == s->second.end() ? std::string() : k->second;
}

std::u16string IniDocument::GetWide(std::string_view section, std::string_view key) const {
  return base::ToWide(Get(section, key), base::CodePage::kAcp);
}

int ReadIniInt(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  // from_chars accepts a '-' of its own, so without this test "--5" would be read as a number.
  if (value.empty() || value.front() < '0' || value.front() > '9') return 0;
  // 64 bits, because the magnitude of the lowest int, 2147483648, doesn't fit an int. Text after
  // the digits is ignored: "-12px" gives -12.
  std::int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), magnitude);
  if (ec != std::errc{} || end == value.data()) return 0;
  const std::int64_t n = negative ? -magnitude : magnitude;
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(n);
}

}  // namespace sorvel::engine

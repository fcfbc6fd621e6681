/*
 * Reads and rewrites the one zone setting of launcher.ini. Both directions split the text into
 * lines and let find_key locate the section and the key, as indexes into that same vector. Reading
 * parses what follows the '='; writing replaces or inserts a line and joins all lines again.
 */
#include "sorvel/engine/shell/launcher_ini.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "sorvel/base/text.hpp"
#include "sorvel/platform/files.hpp"

namespace sorvel::engine {
namespace {

constexpr std::string_view kFileName = "launcher.ini";
constexpr std::string_view kSection = "Launcher";
constexpr std::string_view kKey = "SelectedZone";
constexpr std::uint64_t kFileLimit = 1 << 20;

std::string_view trim_blanks_ini(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The file's lines, without their line ends.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  // A final line end adds no empty line: "a\n" gives one line, "a\n\n" gives two.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return lines;
}

// A "[name]" line's name.
std::optional<std::string_view> header_name(std::string_view line) {
  line = trim_blanks_ini(line);
  // The size check comes first because front() and back() need a line that isn't empty.
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return trim_blanks_ini(line.substr(1, line.size() - 2));
}

// Where the key's line is in the section, and where the section ends.
struct Found {
  std::optional<std::size_t> section;  // the header's line
  std::optional<std::size_t> key;
  std::size_t sectionEnd = 0;  // one past its last line with content
};

Found find_key(const std::vector<std::string>& lines) {
  Found f;
  bool inside = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const auto name = header_name(lines[i])) {
      if (inside) break;  // the section ended; a repeated one is not looked at
      inside = base::EqualsIgnoringCase(*name, kSection);
      if (inside) {
        f.section = i;
        f.sectionEnd = i + 1;
      }
      continue;
    }
    if (!inside) continue;
    // Blank lines don't move the end, so a new key lands before the gap between sections: a header
    // at 0, "Keep=2" at 1 and a blank at 2 leave it at 2.
    if (!trim_blanks_ini(lines[i]).empty()) f.sectionEnd = i + 1;
    const auto equals = lines[i].find('=');
    // The first key wins, so reading and writing agree on the line when it is repeated.
    if (f.key || equals == std::string::npos) continue;
    if (base::EqualsIgnoringCase(trim_blanks_ini(std::string_view(lines[i]).substr(0, equals)), kKey)) f.key = i;
  }
  return f;
}

}  // namespace

int ReadSelectedZone(const std::string& exeFolder) {
  auto text = platform::read_file(exeFolder + std::string(kFileName), kFileLimit);
  return text ? SelectedZoneFromText(*text) : 0;
}

int SelectedZoneFromText(std::string_view text) {
  const auto lines = split_lines(text);
  const Found f = find_key(lines);
  if (!f.key) return 0;
  // The '=' is there for certain, as find_key records only lines that have one.
  std::string_view value = trim_blanks_ini(std::string_view(lines[*f.key]).substr(lines[*f.key].find('=') + 1));
  // Leading digits count: "1x" is 1.
  std::size_t digits = 0;
  while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
  // Compared as text, so a long run of digits can't overflow. Zeros in front are dropped but the
  // last digit stays: "01" becomes "1" and "00" becomes "0".
  value = value.substr(0, digits);
  while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
  return value == "1" ? 1 : 0;
}

void WriteSelectedZone(const std::string& exeFolder, int zone) {
  // Without a folder the path would be relative and the file would land in the current directory.
  if (exeFolder.empty()) return;
  const std::string path = exeFolder + std::string(kFileName);
  const std::string text = platform::read_file(path, kFileLimit).value_or("");
  // One "\r\n" anywhere, or no text at all, picks Windows line ends for the whole output.
  const std::string eol = text.find("\r\n") != std::string::npos || text.empty() ? "\r\n" : "\n";
  auto lines = split_lines(text);
  const std::string entry = std::string(kKey) + "=" + (zone == 1 ? "1" : "0");
  const Found f = find_key(lines);
  if (f.key) {
    lines[*f.key] = entry;
  } else if (f.section) {
    // sectionEnd is at most the number of lines, so the position is valid even when the section
    // closes the file.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(f.sectionEnd), entry);
  } else {
    lines.push_back("[" + std::string(kSection) + "]");
    lines.push_back(entry);
  }
  std::string out;
  // The last line gets a line end too, even if it had none before.
  for (const auto& line : lines) out += line + eol;
  (void)platform::write_file_replacing(path, out);
}

}  // namespace sorvel::engine

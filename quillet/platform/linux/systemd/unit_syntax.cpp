/*
 * Writes and reads back small parts of unit files. exec_argument() quotes one argument and
 * split_exec_line() undoes that quoting, so their escapes have to change together. unit_value()
 * picks a raw value out of a whole file's text, in the form split_exec_line() takes.
 */
#include "quillet/platform/linux/systemd/unit_syntax.hpp"

namespace quillet::platform::systemd {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_space(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_space(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> exec_argument(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative; without the cast it would be
    // refused as a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::fail("a control character can't be in a unit's command");
    if (c == '\\' || c == '"') out += '\\';
    // The character is added here and once more below, so 5% becomes "5%%".
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  out += '"';
  return out;
}

base::Result<std::vector<std::string>> split_exec_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // Expects i on the first of the pair and leaves it on the second, which the loop's own step then
  // passes. A single one is kept as it is.
  auto doubled = [&](char c, std::string& arg) {
    // "%%" and "$$" stand for one.
    if (i + 1 < line.size() && line[i + 1] == c) ++i;
    arg += c;
  };
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    // A quote counts only at the start of an argument; inside an unquoted one it is an ordinary
    // character. Two quotes alone give an empty argument.
    const bool quoted = line[i] == '"';
    if (quoted) ++i;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted ? c == '"' : is_space(c)) break;
      if (c == '\\') {
        if (++i == line.size()) return base::fail("a command ends in a backslash");
        const char e = line[i];
        arg += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else if (c == '%' || c == '$') {
        doubled(c, arg);
      } else {
        arg += c;
      }
    }
    if (quoted) {
      // The loop above stops on the closing quote, so being at the end means that there was none.
      if (i == line.size()) return base::fail("a quote isn't closed in a command");
      ++i;
      if (i < line.size() && !is_space(line[i])) return base::fail("a quoted argument runs on");
    }
    args.push_back(std::move(arg));
  }
  if (args.empty()) return base::fail("an empty command");
  return args;
}

std::optional<std::string> unit_value(std::string_view text, std::string_view section, std::string_view key) {
  std::optional<std::string> found;
  bool inside = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // The 2 stands for the brackets. Any other header ends the section, and one that appears
      // again later resumes it.
      inside = line.size() == section.size() + 2 && line.substr(1, section.size()) == section && line.back() == ']';
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inside || eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    // The search goes on, so a later assignment wins; an empty one gives an empty string, not
    // none.
    found = std::string(trim(line.substr(eq + 1)));
  }
  return found;
}

}  // namespace quillet::platform::systemd

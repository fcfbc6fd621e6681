/*
 * Builds, reads and edits the desktop entry that starts the program at sign-in. Writing puts the
 * program's path through two layers of escapes, the argument's and then the value's, and
 * entry_command undoes them in the opposite order. Edits work on whole lines:
 * write_autostart_entry makes a fresh text and carries over only the old switch-off lines, while
 * switch_entry_on keeps every line but those. Both read the old file first and replace it through
 * config::write_atomically.
 */
#include "quillet/app/service/autostart_entries.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "quillet/app/config/store.hpp"

namespace quillet::service {
namespace {

constexpr std::string_view kSection = "[Desktop Entry]";

// Compares the whole line, so "Hidden=True" or "Hidden = true" doesn't count.
bool is_switch_off(std::string_view line) {
  return line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false";
}

// The views point into `text`, which has to outlive them. "a\n\nb\n" gives "a", "" and "b": a
// final newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// The value of `key` in the entry's main group.
std::optional<std::string_view> entry_value(std::string_view entry, std::string_view key) {
  bool inside = false;
  for (const std::string_view line : lines_of(entry)) {
    if (line.starts_with('[')) {
      // Any other group header turns this off again, so an Exec in a later group isn't taken for
      // the main one.
      inside = line == kSection;
      continue;
    }
    // The '=' right after the key keeps "Exec" from matching a longer key; the size test makes
    // that index valid. The first match wins.
    if (inside && line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// A value's own escapes: \s \n \t \r \\.
base::Result<std::string> unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    // Steps onto the escaped character; a backslash with nothing after it is an error, not a
    // literal.
    if (++i == v.size()) return base::fail("a value ends in a backslash");
    switch (v[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return base::fail("an unknown escape \\{}", v[i]);
    }
  }
  return out;
}

}  // namespace

std::filesystem::path machine_autostart_path(const std::filesystem::path& root) {
  // The right side has to stay relative: with a leading slash, operator/ would throw `root` away.
  return root / "etc/xdg/autostart/quillet.desktop";
}

std::filesystem::path user_autostart_path(const std::filesystem::path& user_config) {
  return user_config / "autostart/quillet.desktop";
}

base::Result<std::filesystem::path> user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".config";
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested.
  // pw_dir points into `buf`, and the path copies it before `buf` goes.
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      entry.pw_dir != nullptr && entry.pw_dir[0] == '/') {
    return std::filesystem::path(entry.pw_dir) / ".config";
  }
  return base::fail("this user has no home folder");
}

// Two passes. For /opt/a$b the first gives "/opt/a\$b" with its quotes, the second doubles the
// backslash to "/opt/a\\$b". A backslash in the path ends up as four.
base::Result<std::string> desktop_exec_argument(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::fail("a control character can't be in a command");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single % would start a field code in Exec, so it is written twice.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The value's own escape level on top of the argument's.
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

base::Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  auto exec = QUILLET_TRY(desktop_exec_argument(program.string()), "the program's path");
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quillet\n"
      "Comment=Quillet remote desktop\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-Phase=Applications\n",
      exec);
}

base::Result<std::vector<std::string>> entry_command(std::string_view entry) {
  const auto raw = entry_value(entry, "Exec");
  if (!raw) return base::fail("the entry has no Exec");
  // Before any splitting, since the value's escapes are the outer layer.
  const std::string value = QUILLET_TRY(unescape_value(*raw));
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && value[i] == ' ') ++i;
    if (i == value.size()) break;
    std::string arg;
    // A quote counts only at an argument's start; inside an unquoted one it is an ordinary
    // character. A quoted "" yields an empty argument.
    const bool quoted = value[i] == '"';
    if (quoted) ++i;
    for (; i < value.size(); ++i) {
      const char c = value[i];
      if (quoted ? c == '"' : c == ' ') break;
      if (quoted && c == '\\') {
        // Leaves i at the end, so the check after the loop reports the quote as not closed.
        if (++i == value.size()) break;
        arg += value[i];
      } else if (c == '%') {
        // Only %% is accepted: %U and the like stand for values that aren't known here.
        if (i + 1 == value.size() || value[i + 1] != '%') return base::fail("a field code in Exec");
        arg += '%';
        ++i;
      } else {
        arg += c;
      }
    }
    if (quoted) {
      if (i == value.size()) return base::fail("a quote isn't closed in Exec");
      ++i;
    }
    args.push_back(std::move(arg));
  }
  if (args.empty()) return base::fail("an empty Exec");
  return args;
}

bool entry_switched_off(std::string_view entry) {
  return entry_value(entry, "Hidden") == "true" || entry_value(entry, "X-GNOME-Autostart-enabled") == "false";
}

base::Result<void> write_autostart_entry(const std::filesystem::path& path, const std::filesystem::path& program) {
  std::string text = QUILLET_TRY(autostart_entry_text(program));
  // An old entry that can't be read fails the call before anything is written, so a user's
  // switch-off isn't lost unnoticed.
  auto old = QUILLET_TRY(config::read_text(path), "can't read {}", path.string());
  if (old) {
    for (const std::string_view line : lines_of(*old)) {
      // Looks in the text as it grows, so a Hidden=true that stood twice is carried over once. The
      // new text has a single group, so lines added at its end belong to it.
      if (is_switch_off(line) && entry_value(text, line.substr(0, line.find('='))) == std::nullopt) {
        text += fmt::format("{}\n", line);
      }
    }
  }
  return with_context(config::write_atomically(path, text), fmt::format("can't write {}", path.string()));
}

base::Result<void> remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing file only makes this return false and leaves `ec` clear.
  std::filesystem::remove(path, ec);
  if (ec) return base::fail(base::Error::os(ec.value()).context(fmt::format("can't delete {}", path.string())));
  return {};
}

base::Result<void> switch_entry_on(const std::filesystem::path& path) {
  auto old = QUILLET_TRY(config::read_text(path), "can't read {}", path.string());
  // With nothing to drop the file isn't rewritten.
  if (!old || !entry_switched_off(*old)) return {};
  std::string text;
  for (const std::string_view line : lines_of(*old)) {
    // Lines are rebuilt with a plain "\n", so an entry with "\r\n" endings loses them here.
    if (!is_switch_off(line)) text += fmt::format("{}\n", line);
  }
  return with_context(config::write_atomically(path, text), fmt::format("can't write {}", path.string()));
}

}  // namespace quillet::service

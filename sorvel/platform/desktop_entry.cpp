/*
 * Writes a launcher entry into the user's desktop folder. Creating an entry and checking for one
 * both go through entry_path, so the same name leads to the same file. The text is built
 * separately from the writing, and its Exec line is escaped in two layers: each argument by
 * exec_argument, then the joined line by escape_value.
 */
#include "sorvel/platform/desktop_entry.hpp"

#include <string_view>

#include "sorvel/platform/files.hpp"
#include "sorvel/platform/paths.hpp"

namespace sorvel::platform {
namespace {

// A string value of the entry: backslash and control characters escaped.
std::string escape_value(std::string_view v) {
  std::string out;
  for (const char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// One argument of Exec: quoted when it holds a reserved character, with '"',
// '`', '$' and '\' escaped inside the quotes, and '%' doubled for the field
// codes. The whole line is then a string value and escaped once more.
std::string exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string text;
  for (const char c : arg) {
    if (c == '%') {
      text += "%%";
    } else {
      text.push_back(c);
    }
  }
  // An empty argument must be quoted, or it would vanish between the spaces of the line.
  if (!text.empty() && text.find_first_of(kReserved) == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// An empty string means there is no desktop folder; callers take it as failure.
std::string entry_path(const std::string& name) {
  const auto desktop = desktop_dir();
  return desktop ? *desktop + "/" + desktop_entry_file_name(name) : std::string();
}

}  // namespace

// A slash would lead into another folder and a leading dot would hide the file: ".a/b" gives
// "_a_b.desktop". Different names can share a file, as "a/b" and "a_b" do.
std::string desktop_entry_file_name(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (!out.empty() && out.front() == '.') out.front() = '_';
  return out + ".desktop";
}

std::string desktop_entry_text(const std::string& target, const std::string& folder,
                               const std::vector<std::string>& arguments, const std::string& name,
                               const std::string& icon) {
  std::string exec = exec_argument(target);
  for (const auto& a : arguments) exec += " " + exec_argument(a);
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + escape_value(name) + "\n";
  // An argument a$b is "a\$b" with its quotes after the first layer and "a\\$b" in the file.
  text += "Exec=" + escape_value(exec) + "\n";
  if (!folder.empty()) text += "Path=" + escape_value(folder) + "\n";
  if (!icon.empty()) text += "Icon=" + escape_value(icon) + "\n";
  text += "Terminal=false\n";
  return text;
}

bool DesktopEntryExists(const std::string& name) {
  const std::string path = entry_path(name);
  return !path.empty() && path_exists(path) && !is_directory(path);
}

bool CreateDesktopEntry(const std::string& target, const std::string& folder, const std::vector<std::string>& arguments,
                        const std::string& name, const std::string& icon) {
  const std::string path = entry_path(name);
  if (path.empty()) return false;
  // An entry of the same name is replaced. The mode includes the execute bit, which some desktops
  // require before they launch an entry.
  return write_file_replacing(path, desktop_entry_text(target, folder, arguments, name, icon), 0755).has_value();
}

}  // namespace sorvel::platform

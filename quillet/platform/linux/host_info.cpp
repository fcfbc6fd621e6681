/*
 * Works out the computer's name and operating-system text once and keeps both for the life of the
 * process. host_info gathers the environment, the kernel's host name and the os-release text, then
 * passes them to two functions that choose among them by their arguments alone. A failed read
 * falls through to the next choice: with no os-release file the text is empty and the result is
 * "Linux", and a failed gethostname leaves an empty kernel name.
 */
#include "quillet/platform/linux/host_info.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "quillet/base/utf8.hpp"

namespace quillet::platform {
namespace {

// A longer os-release value counts as absent.
constexpr std::size_t kMaxValueChars = 255;

// The null test comes first because getenv gives null for an unset variable and the UTF-8 check
// needs a real string.
bool usable(const char* v) {
  return v != nullptr && base::is_valid_utf8(v) && !base::trim_unicode_white_space(v).empty();
}

// One os-release value: unquoted, or in single or double quotes with
// backslash escapes.
std::string unquote(std::string_view v) {
  // Quotes go only as a matching pair, so a lone quote character stays in the value.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The backslash is dropped and the next character kept as it is; a backslash at the very end
    // has nothing to escape and stays.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

}  // namespace

std::string host_name_from(const char* computername, const char* hostname, std::string_view kernel_name) {
  if (usable(computername)) return computername;
  if (usable(hostname)) return hostname;
  return base::to_valid_utf8(kernel_name);
}

std::string os_text_from_os_release(std::string_view contents) {
  std::map<std::string, std::string, std::less<>> values;
  std::istringstream in{std::string(contents)};
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    // The text travels in CBOR text strings: valid UTF-8 only, and bounded.
    auto value = base::to_valid_utf8(unquote(base::trim_unicode_white_space(std::string_view(line).substr(eq + 1))));
    // A shorter prefix means the value has over 255 characters, not bytes. The erase also drops an
    // earlier value of the same key, so the last line for a key decides.
    if (base::first_chars(value, kMaxValueChars).size() < value.size()) {
      values.erase(line.substr(0, eq));
      continue;
    }
    values[line.substr(0, eq)] = std::move(value);
  }
  if (auto it = values.find("PRETTY_NAME"); it != values.end() && !it->second.empty()) return it->second;
  auto name = values.contains("NAME") ? values["NAME"] : std::string("Linux");
  if (auto it = values.find("VERSION"); it != values.end() && !it->second.empty()) return name + " " + it->second;
  return name;
}

const HostInfo& host_info() {
  static const HostInfo info = [] {
    // The buffer is zeroed and gethostname is told one byte less than its size, so a name that
    // fills it still ends in a null.
    char kernel[HOST_NAME_MAX + 1] = {};
    if (::gethostname(kernel, sizeof kernel - 1) != 0) kernel[0] = '\0';
    std::ifstream f("/etc/os-release");
    if (!f) f.open("/usr/lib/os-release");
    std::stringstream contents;
    contents << f.rdbuf();
    return HostInfo{host_name_from(std::getenv("COMPUTERNAME"), std::getenv("HOSTNAME"), kernel),
                    os_text_from_os_release(contents.str())};
  }();
  return info;
}

}  // namespace quillet::platform

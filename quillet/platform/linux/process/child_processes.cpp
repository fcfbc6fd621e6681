/*
 * Walks the numbered entries of /proc and keeps the processes whose parent is this one.
 * live_children drives the walk and hands each stat file to runs_as_child_of, which judges name,
 * parent and state from its one line. The result is a snapshot: a child may end right after it was
 * looked at.
 */
#include "quillet/platform/linux/process/child_processes.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillet::platform {
namespace {

// The name, state letter and parent in /proc/<pid>/stat; the name sits in
// parentheses and may itself hold them.
bool runs_as_child_of(const std::filesystem::path& stat, pid_t parent, std::string_view name) {
  std::ifstream in(stat);
  std::string text;
  // A process can end between the listing and this read; it then counts as no match.
  if (!std::getline(in, text)) return false;
  const auto from_name = text.find('(');
  // The last ')' ends the name. In "7 (a) b) S 5 1" the name is "a) b", the state is at close + 2
  // and the parent's digits start at close + 4.
  const auto close = text.rfind(')');
  if (from_name == std::string::npos || close == std::string::npos || close < from_name || close + 4 >= text.size()) {
    return false;
  }
  if (!std::string_view(text).substr(from_name + 1, close - from_name - 1).starts_with(name)) return false;
  const char state = text[close + 2];
  pid_t ppid = 0;
  const char* from = text.data() + close + 4;
  const char* end = text.data() + text.size();
  if (std::from_chars(from, end, ppid).ec != std::errc{}) return false;
  return ppid == parent && state != 'Z' && state != 'X';
}

}  // namespace

std::vector<pid_t> live_children(std::string_view name) {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    pid_t pid = 0;
    const auto [rest, err] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    // The whole entry must be a number, so "self" is passed over.
    if (err != std::errc{} || rest != entry.data() + entry.size()) continue;
    if (runs_as_child_of(it->path() / "stat", self, name)) found.push_back(pid);
  }
  return found;
}

}  // namespace quillet::platform

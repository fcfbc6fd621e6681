#include "sorvel/base/launcher_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "sorvel/base/text.hpp"

namespace sorvel::base {
namespace {

std::string log_path_in(const std::string& folder) { return folder.empty() ? std::string() : folder + "download.log"; }

// The folder of the running program, ending with '/'; "./" when its path
// has no separator.
std::string program_folder() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// Ends a URL: control characters, the blank, and the quotes and brackets
// that usually surround one in a message.
bool ends_url(unsigned char c) {
  return c <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' || c == ']';
}

// The code point of the UTF-8 sequence at the start of `text` and its
// length; none for a byte that starts no valid sequence (overlong forms,
// surrogates and values past U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (b0 < 0x80) return std::pair{static_cast<char32_t>(b0), std::size_t{1}};
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, least = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, least = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < n) return std::nullopt;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, n};
}

// Characters that act on a terminal or reorder what a reader sees: the C1
// controls (U+009B is ESC [), the line and paragraph separators and the
// bidirectional controls.
bool hidden_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Appends `text` with every control character escaped: a line ends only
// where the log ends it, and shows only what it holds, whatever a server or
// a file name holds. Bytes that are not UTF-8 are written as "\xNN".
void append_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_utf8(text);
    if (!decoded) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const auto [cp, n] = *decoded;
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
    } else if (hidden_control(cp)) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
}

}  // namespace

LauncherLog::LauncherLog(std::string folder, const quillet::base::Clock& clock)
    : clock_(clock), path_(log_path_in(folder)) {}

LauncherLog& LauncherLog::Process() {
  static LauncherLog log(program_folder(), quillet::base::system_clock());
  return log;
}

void LauncherLog::OpenLog() {
  auto lock = Lock();
  if (opened_.load()) return;
  opened_.store(true);
  urls_.clear();
  WriteLogLine(lock, "INFO", "Log", "========== launcher session start ==========");
}

void LauncherLog::Write(std::string_view level, std::string_view tag, std::string_view message) {
  if (!opened_.load()) return;
  auto lock = Lock();
  WriteLogLine(lock, level, tag, message);
}

void LauncherLog::WriteLogLine(const std::unique_lock<std::mutex>& held, std::string_view level,
                               std::string_view tag, std::string_view message) {
  if (!opened_.load() || path_.empty()) return;
  std::string line = LogTimestamp();
  line += " [";
  line += level;
  line += "] [";
  append_escaped(line, tag);
  line += "] ";
  append_escaped(line, MaskUrls(held, message));
  line += "\r\n";
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write: with O_APPEND the line lands whole even beside another writer.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string LauncherLog::LogTimestamp() const {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock_.system_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string LauncherLog::MaskUrls(const std::unique_lock<std::mutex>& held, std::string_view message) {
  std::string out;
  out.reserve(message.size());
  std::size_t i = 0;
  while (i < message.size()) {
    std::size_t scheme = 0;
    if (!MatchUrlScheme(message, i, scheme)) {
      out.push_back(message[i++]);
      continue;
    }
    std::size_t end = i + scheme;
    while (end < message.size() && !ends_url(static_cast<unsigned char>(message[end]))) ++end;
    out += UrlReference(held, message.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string LauncherLog::UrlReference(const std::unique_lock<std::mutex>&, std::string_view url) {
  for (std::size_t i = 0; i < urls_.size(); ++i) {
    if (urls_[i] == url) return fmt::format("[{}]", i + 1);
  }
  urls_.emplace_back(url);
  return fmt::format("[{}]", urls_.size());
}

bool MatchUrlScheme(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto matches = [&](std::string_view scheme) {
    if (pos > text.size() || text.size() - pos < scheme.size()) return false;
    for (std::size_t k = 0; k < scheme.size(); ++k) {
      char c = text[pos + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[k]) return false;
    }
    return true;
  };
  if (matches("http://")) {
    length = 7;
    return true;
  }
  if (matches("https://")) {
    length = 8;
    return true;
  }
  return false;
}

void LogInfo(std::string_view tag, std::string_view message) { LauncherLog::Process().Write("INFO", tag, message); }
void LogError(std::string_view tag, std::string_view message) { LauncherLog::Process().Write("ERROR", tag, message); }
void LogInfoW(std::string_view tag, std::u16string_view message) { LogInfo(tag, ToUtf8(message)); }
void LogErrorW(std::string_view tag, std::u16string_view message) { LogError(tag, ToUtf8(message)); }

}  // namespace sorvel::base

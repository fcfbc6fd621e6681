// download.log: the launcher's one record of what it does.
//
// Every line is "<local time> [<LEVEL>] [<tag>] <message>\r\n", appended with
// its own open, write and close so that the file is complete on disk after
// every line and can be read or deleted while the launcher runs. Every
// http:// or https:// URL in a message is written as its number among the
// distinct URLs of this run ("[1]", "[2]" …), never in clear. Control
// characters of a tag or message are escaped ("\n", "\r", "\t", "\x00"), as
// are the C1 controls, the line separators and the bidirectional controls
// ("\u009B", "\u2028", "\u202E") and bytes that are not UTF-8 ("\xFF"), so
// that text from a server can't start a line of its own or hide what it says.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/clock.hpp"

namespace sorvel::base {

class LauncherLog {
 public:
  // A log in `folder` (which ends with '/'; empty means no file), its time
  // from `clock`'s wall time. The process-wide log is `Process()`.
  LauncherLog(std::string folder, const quillet::base::Clock& clock);
  LauncherLog(const LauncherLog&) = delete;
  LauncherLog& operator=(const LauncherLog&) = delete;

  // The one log of the process, in the program's folder.
  static LauncherLog& Process();
  // Opens the process's log: once per process, before anything else logs.
  static void Open() { Process().OpenLog(); }

  // Empties the URL list and writes the run's banner; later calls do nothing.
  void OpenLog();
  [[nodiscard]] bool is_open() const { return opened_.load(); }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Appends one line; nothing before OpenLog, and a line that can't be
  // written is dropped quietly.
  void Write(std::string_view level, std::string_view tag, std::string_view message);

  // For callers that compose under the log's lock themselves.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
  void WriteLogLine(const std::unique_lock<std::mutex>& held, std::string_view level, std::string_view tag,
                    std::string_view message);
  [[nodiscard]] std::string MaskUrls(const std::unique_lock<std::mutex>& held, std::string_view message);
  [[nodiscard]] std::string UrlReference(const std::unique_lock<std::mutex>& held, std::string_view url);
  [[nodiscard]] std::string LogTimestamp() const;

 private:
  const quillet::base::Clock& clock_;
  const std::string path_;
  std::atomic<bool> opened_{false};
  std::mutex mutex_;
  std::vector<std::string> urls_;  // guarded by mutex_; a URL's number is its position + 1
};

// Whether "http://" (length 7) or "https://" (length 8), in any letter case,
// starts at `pos` of `text`.
[[nodiscard]] bool MatchUrlScheme(std::string_view text, std::size_t pos, std::size_t& length);

// The process's log, by level, with a module tag.
void LogInfo(std::string_view tag, std::string_view message);
void LogError(std::string_view tag, std::string_view message);
void LogInfoW(std::string_view tag, std::u16string_view message);
void LogErrorW(std::string_view tag, std::u16string_view message);

}  // namespace sorvel::base

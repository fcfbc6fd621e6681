// The game file checker: every file the game's file list names is compared
// with the game folder by its check value, and each one missing or
// different is downloaded again from the game's upgrade path and put in
// place only when its check value matches. Progress goes out as a percent of the list.
//
// The file list is one text: ";VERSION=<v>" then "|<path>+<value>" per
// file, the value being the file's CRC-32 started from kFileListCrcSeed and
// XORed with kFileListCrcMask, in unsigned decimal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvel/base/launcher_log.hpp"
#include "sorvel/engine/check/file_list_settings.hpp"
#include "sorvel/engine/http/http_client.hpp"
#include "sorvel/platform/contained_folder.hpp"

namespace sorvel::engine {


// CRC-32 (IEEE, reflected) of `bytes` continued from `seed`.
[[nodiscard]] std::uint32_t Crc32(std::uint32_t seed, std::string_view bytes);
// A file's check value as the list writes it.
[[nodiscard]] std::uint32_t FileListValue(std::string_view bytes);
// Cuts `text` at every `delimiter` (empty pieces kept); nothing for "".
[[nodiscard]] std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter);
// Unreserved bytes stay, both separators become '/', the rest %XX.
[[nodiscard]] std::string PercentEncode(std::string_view path);

// Why a listed file was left as it was: what the user is told, and
// whether trying again can mend it, follow from it.
enum class SkipReason {
  kUnsafePath,    // the list names a path outside the game folder
  kCannotStore,   // the local file can't be written (a link out of the folder, a folder in the way, no right)
  kNotOnServer,   // the server has no such file (404, 410)
  kServerRefused, // the server turned the request down (any other 4xx: 429, 408 …)
  kServerError,   // the server failed (a 5xx answer)
  kNetwork,       // no answer, or the body broke off
  kCheckFailed,   // the bytes aren't what the list names (as downloaded, or read back)
};
// True for the reasons a later try may mend: the network, and a server
// that failed or turned the request down.
[[nodiscard]] bool RetryMayHelp(SkipReason reason);
// Why a download answered with `status` (0: no answer) left its file.
[[nodiscard]] SkipReason FailedDownloadReason(int status);

struct SkippedFile {
  std::string path;  // as the list names it
  SkipReason reason;
};

class FileCheck {
 public:
  explicit FileCheck(base::LauncherLog& log = base::LauncherLog::Process());

  std::string baseUrl;     // the game's upgrade path, ending in '/'
  std::string gameFolder;  // ending in '/'
  std::function<void(int)> progressCallback;

  // Checks and repairs every entry of `list`, on the calling thread.
  void Run(std::string list);
  [[nodiscard]] int skipped() const { return static_cast<int>(skippedFiles_.size()); }
  // Every file the last run left as it was, in list order.
  [[nodiscard]] const std::vector<SkippedFile>& skippedFiles() const { return skippedFiles_; }
  // Where an entry lies below the game folder (as a path; no file is opened).
  [[nodiscard]] std::string LocalPath(std::string_view list_path) const;

  // The CRC of the local file before the mask; 0 when it can't be read.
  [[nodiscard]] std::uint32_t FileCrc(std::string_view list_path) const;

 private:
  // The game folder, opened once per run: no file is read or written
  // through a link that leads out of it. Null when it can't be opened.
  [[nodiscard]] const platform::ContainedFolder* Folder(bool create = false) const;
  // Whether the current entry's file can be written (its folders are made).
  [[nodiscard]] quillet::base::Result<void> CanStore() const;
  bool DownloadFile(const std::string& url);
  void LogSkip(const std::string& message, SkipReason reason);
  void Report(int percent) const;
  [[nodiscard]] int Share(int numerator) const;

  base::LauncherLog& log_;
  HttpClient client_;
  int entries_ = 1;          // the list's parts, at least 1
  int currentEntry_ = 0;     // file entries taken so far
  std::string path_;         // of the current entry
  std::uint32_t value_ = 0;  // listed for the current entry
  std::vector<SkippedFile> skippedFiles_;
  mutable std::optional<platform::ContainedFolder> folder_;
};

}  // namespace sorvel::engine

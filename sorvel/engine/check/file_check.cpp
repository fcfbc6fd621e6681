/*
 * Compares each listed file with the game folder and fetches those that are missing or differ. Run
 * keeps the current entry in `path_`, `value_` and `currentEntry_`, and CanStore, DownloadFile and
 * LogSkip work on these, so they make sense only during a run. An entry that fails is recorded
 * with its reason and the run goes on to the next. `baseUrl` and `gameFolder` must be set before
 * Run, as both are joined to a path without adding a separator.
 */
#include "sorvel/engine/check/file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "sorvel/platform/fd.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/server_paths.hpp"

namespace sorvel::engine {
namespace {

// Bytes per read, so that a large file isn't held whole in memory while it is checked.
constexpr std::size_t kReadChunk = 262'144;
// 2 GiB: FileCrc gives 0 from this size on, without reading the file.
constexpr std::uint64_t kMaxCheckedSize = 1ull << 31;

void log_info(base::LauncherLog& log, const std::string& m) { log.Write("INFO", "FileCheck", m); }
void log_error(base::LauncherLog& log, const std::string& m) { log.Write("ERROR", "FileCheck", m); }

}  // namespace

// zlib takes the length as a uInt, so a longer input goes in pieces of at most 1 GiB, each
// continuing from the result before. Empty input gives the seed back.
std::uint32_t Crc32(std::uint32_t seed, std::string_view bytes) {
  uLong crc = seed;
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

bool RetryMayHelp(SkipReason reason) {
  return reason == SkipReason::kNetwork || reason == SkipReason::kServerError ||
         reason == SkipReason::kServerRefused;
}

SkipReason FailedDownloadReason(int status) {
  // Only these say that the file isn't there; a server may turn a request
  // down for a while (too many requests, a timeout) and serve it later.
  if (status == 404 || status == 410) return SkipReason::kNotOnServer;
  if (status >= 500) return SkipReason::kServerError;
  if (status >= 400) return SkipReason::kServerRefused;
  // A failed download can still have a status below 400, such as a body that broke off after a
  // good answer.
  return SkipReason::kNetwork;
}

std::uint32_t FileListValue(std::string_view bytes) { return Crc32(kFileListCrcSeed, bytes) ^ kFileListCrcMask; }

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> parts;
  // An empty delimiter would match at every position without moving `start`, and the loop below
  // would never end.
  if (text.empty() || delimiter.empty()) {
    if (!text.empty()) parts.emplace_back(text);
    return parts;
  }
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(delimiter, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));  // the delimiter the cut appends
      return parts;
    }
    // For "a|b|" the cuts fall at 1 and 3, and the rest from 4 is the empty third piece.
    parts.emplace_back(text.substr(start, at - start));
    start = at + delimiter.size();
  }
}

std::string PercentEncode(std::string_view path) {
  std::string out;
  for (const char ch : path) {
    // char may be signed: a byte such as 0xE4 has to come out as %E4, not as a negative number.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else if (c == '/' || c == '\\') {
      out.push_back('/');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

FileCheck::FileCheck(base::LauncherLog& log) : log_(log), client_(log) {}

std::string FileCheck::LocalPath(std::string_view list_path) const {
  return gameFolder + platform::to_local_path(list_path);
}

// Opened at first use and then kept, so `create` matters only while nothing is open. A failed open
// isn't remembered: the next call tries again.
const platform::ContainedFolder* FileCheck::Folder(bool create) const {
  if (!folder_) {
    if (auto opened = platform::ContainedFolder::open(gameFolder, create)) folder_.emplace(std::move(*opened));
  }
  return folder_ ? &*folder_ : nullptr;
}

// Callers XOR the result with kFileListCrcMask before they compare it with a listed value. An
// empty file gives the bare seed, as the loop never runs.
std::uint32_t FileCheck::FileCrc(std::string_view list_path) const {
  const auto* folder = Folder();
  if (folder == nullptr) return 0;
  auto opened = folder->open_file(platform::to_local_path(list_path), O_RDONLY);
  if (!opened) return 0;
  const platform::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size >= kMaxCheckedSize) return 0;
  std::uint32_t crc = kFileListCrcSeed;
  std::string buf(kReadChunk, '\0');
  std::uint64_t read_total = 0;
  // A file cut short meanwhile ends in a read of 0 bytes and gives 0; one that yields more than
  // its first size fails the last test.
  while (read_total < size) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n <= 0) return 0;
    crc = Crc32(crc, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    read_total += static_cast<std::uint64_t>(n);
  }
  return read_total == size ? crc : 0;
}

// `numerator` is a count of entries times 100: three entries done of four parts is 300 / 4 = 75.
int FileCheck::Share(int numerator) const { return std::clamp(numerator / entries_, 0, 100); }

void FileCheck::Report(int percent) const {
  if (progressCallback) progressCallback(percent);
}

void FileCheck::Run(std::string list) {
  currentEntry_ = 0;
  skippedFiles_.clear();
  // Dropped so that a changed `gameFolder` takes effect on the next run.
  folder_.reset();
  (void)Folder(true);
  const auto parts = SplitString(list, "|");
  log_info(log_, fmt::format("start entries={} base={}", parts.size(), baseUrl));
  // Every part counts here, the version included, while only parts with exactly one '+' advance
  // `currentEntry_`.
  entries_ = std::max<int>(1, static_cast<int>(parts.size()));
  // Spreads one download over its entry's share: the second of four at 50 percent is (200 + 50 -
  // 100) / 4 = 37.
  client_.progressCallback = [this](int p) {
    Report(std::clamp((currentEntry_ * 100 + std::clamp(p, 0, 100) - 100) / entries_, 0, 100));
  };
  for (const auto& part : parts) {
    const auto pieces = SplitString(part, "+");
    // Passes over the version, which has no '+', and a part such as "d+e.dat+1", which falls into
    // three pieces.
    if (pieces.size() != 2) continue;
    path_ = pieces[0];
    std::uint64_t value = 0;
    const auto& digits = pieces[1];
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Read at 64 bits and cut to 32; text that doesn't start with a digit, or overflows, gives 0.
    value_ = r.ec == std::errc() ? static_cast<std::uint32_t>(value) : 0;
    ++currentEntry_;
    Report(Share(currentEntry_ * 100 - 100));
    // The list comes from the server: a path may not leave the game folder.
    if (!platform::is_safe_relative_path(path_)) {
      LogSkip("unsafe path", SkipReason::kUnsafePath);
      continue;
    }
    const std::string url = baseUrl + PercentEncode(path_);
    // A link that leads out of the folder counts as no file: the repair
    // replaces the link, or skips a path that runs through one.
    std::optional<struct stat> found;
    if (const auto* folder = Folder()) {
      if (auto st = folder->stat(platform::to_local_path(path_))) found = *st;
    }
    // A folder at the file's path counts as missing; CanStore then refuses it before anything is
    // fetched.
    const bool missing = !found || S_ISDIR(found->st_mode);
    if (!missing && (FileCrc(path_) ^ kFileListCrcMask) == value_) {
      Report(Share(currentEntry_ * 100));
      continue;
    }
    log_info(log_, fmt::format("{} file={} url={}", missing ? "missing" : "update", path_, url));
    // A file that can't be stored is not fetched at all.
    if (auto writable = CanStore(); !writable) {
      LogSkip("save refused (" + writable.error().chain_text() + ")", SkipReason::kCannotStore);
      continue;
    }
    // The result isn't needed: a failure has already been logged and recorded.
    DownloadFile(url);
  }
  if (skippedFiles_.empty()) {
    log_info(log_, "all files OK");
  } else {
    log_error(log_, fmt::format("finished with skipped={}", skippedFiles_.size()));
  }
}

quillet::base::Result<void> FileCheck::CanStore() const {
  const auto* folder = Folder(true);
  if (folder == nullptr) return quillet::base::fail("can't open the game folder {}", gameFolder);
  return folder->prepare_write(platform::to_local_path(path_));
}

// Checks the bytes twice, as received and as read back after the save. Each failure goes through
// LogSkip just once, so an entry is never recorded twice.
bool FileCheck::DownloadFile(const std::string& url) {
  if (!client_.HttpDownload(url)) {
    LogSkip("download failed url=" + url, FailedDownloadReason(client_.lastStatus()));
    return false;
  }
  const std::string body = client_.TakeBody();
  const std::uint32_t got = FileListValue(body);
  // A body that isn't what the list names never replaces the file.
  if (got != value_) {
    LogSkip(fmt::format("crc mismatch downloaded expect={} got={} dlBytes={}", value_, got, body.size()),
            SkipReason::kCheckFailed);
    return false;
  }
  const std::string local = platform::to_local_path(path_);
  const auto* folder = Folder(true);
  if (folder == nullptr) {
    LogSkip("save failed", SkipReason::kCannotStore);
    return false;
  }
  // Its folders were made by CanStore before the download. Through a
  // temporary beside it: an interrupted write leaves the old file.
  const auto old = folder->stat(local);
  // A regular file keeps its permission, setuid, setgid and sticky bits; anything else is replaced
  // with 0644.
  const unsigned mode = old && S_ISREG(old->st_mode) ? (old->st_mode & 07777) : 0644;
  if (auto saved = folder->write_file_replacing(local, body, mode); !saved) {
    log_error(log_, saved.error().chain_text());
    LogSkip("save failed", SkipReason::kCannotStore);
    return false;
  }
  const std::uint32_t saved = FileCrc(path_) ^ kFileListCrcMask;
  if (saved != value_) {
    LogSkip(fmt::format("verify failed after save expect={} got={} dlBytes={}", value_, saved, body.size()),
            SkipReason::kCheckFailed);
    return false;
  }
  Report(Share(currentEntry_ * 100));
  return true;
}

// Also reports the entry's full share, so progress moves on just as it does after a repair.
void FileCheck::LogSkip(const std::string& message, SkipReason reason) {
  skippedFiles_.push_back({path_, reason});
  log_error(log_, fmt::format("{} file={} (skip, continue)", message, path_));
  Report(Share(currentEntry_ * 100));
}

}  // namespace sorvel::engine

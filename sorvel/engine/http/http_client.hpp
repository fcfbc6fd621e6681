// The launcher's HTTP client: texts into memory, large files to disk on a
// worker of the client's own with resume, and download links resolved
// through their redirects. Every step worth a trace goes to download.log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "quillet/base/clock.hpp"
#include "sorvel/base/launcher_log.hpp"

namespace sorvel::engine {

// The outcome of a file download.
enum class DownloadResult : std::int32_t { Pending = 0, Done = 1, Failed = 2, Cancelled = 3 };

// The request headers of each operation, exactly as the content servers
// have always received them.
inline constexpr std::string_view kFileDownloadHeaders =
    "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\nAccept-Encoding: identity\r\n"
    "Cache-Control: no-cache\r\nConnection: keep-alive\r\n";
inline constexpr std::string_view kMemoryDownloadHeaders =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\nAccept-Encoding: identity\r\nConnection: keep-alive\r\n";
inline constexpr std::string_view kResolveHeaders =
    "Accept: */*\r\nAccept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Whether an https URL that can't be opened is tried once more over plain
// http. A program that will be run is never fetched that way: whoever can
// break the TLS connection could then serve it.
enum class PlainHttp : bool { kRefused = false, kAllowed = true };

// Ends every running and later transfer of every client at its next
// progress check (at least once a second): the launcher is closing.
// `ResumeTransfers` undoes it.
void StopAllTransfers();
void ResumeTransfers();

// What a file download's target came from, kept beside it as
// "<target>.resume" while the file is partial: a resume asks for the rest
// only if the server still serves that file (If-Range with the ETag, else
// the date; the size is checked too), and starts over otherwise.
struct ResumeRecord {
  std::string etag;        // a strong ETag as served, or ""
  std::string modified;    // Last-Modified as served, or ""
  std::uint64_t size = 0;  // the whole file's size; 0 when unknown
};
[[nodiscard]] std::filesystem::path ResumeRecordPath(const std::filesystem::path& target);
[[nodiscard]] bool SaveResumeRecord(const std::filesystem::path& target, const ResumeRecord& record);

// The last percent any client's HttpDownload reported: one value for the
// whole process, so that a new download doesn't repeat what the bar shows.
[[nodiscard]] std::atomic<int>& LastReportedPercent();

// Owned by value, never copied. HttpDownload and HttpResolve block the
// calling thread (which may be the UI thread, so every request is bounded);
// a file download runs on the client's worker while callers poll `result`,
// `downloaded`, `total` and `bytesPerSecond` without a lock.
class HttpClient {
 public:
  static constexpr std::int32_t kDefaultChunkSize = 10240;

  explicit HttpClient(base::LauncherLog& log = base::LauncherLog::Process(),
                      quillet::base::Clock& clock = quillet::base::system_clock());
  // Cancels a running file download and waits for its worker.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole body of a GET into memory; true when it is complete. An https
  // URL that can't be opened is tried once more over http when `plain`
  // allows it.
  [[nodiscard]] bool HttpDownload(std::string url, PlainHttp plain = PlainHttp::kAllowed);
  // A copy of the last body ("" when there is none); the body stays.
  [[nodiscard]] std::string TakeBody() const;
  // Writes the last body to `path`; true when the file could be created.
  [[nodiscard]] bool SaveBody(const std::filesystem::path& path) const;
  [[nodiscard]] std::int32_t bodySize() const { return bodySize_; }
  // The status of the last HttpDownload's final answer; 0 when none came.
  [[nodiscard]] int lastStatus() const { return lastStatus_; }
  // How many times the last body's block had to grow (for the benchmark).
  [[nodiscard]] int bodyGrowths() const { return bodyGrowths_; }

  // Downloads `url` into `path` on the client's worker, resuming what the
  // file already holds when it is known to be part of the same file. A
  // download still running is waited for first. False for an empty URL or
  // path. A worker that can't start throws std::system_error. `plain` as
  // for HttpDownload. With `within`, a folder that `path` lies below, no
  // link out of that folder is followed to reach the file.
  [[nodiscard]] bool StartFileDownload(std::string url, const std::filesystem::path& path,
                                       PlainHttp plain = PlainHttp::kAllowed, std::filesystem::path within = {});
  // Whether the last file download failed because its target could not be
  // opened or written here (a link out of the folder, no right, no room).
  [[nodiscard]] bool localWriteFailed() const { return localWriteFailed_.load(); }
  // 0 to 100; 0 while the total is unknown.
  [[nodiscard]] int Percent() const;
  // Stops the running file download at once; the partial file stays.
  void Cancel();
  // Records the outcome of the worker's download (its last step).
  void CloseRequest(DownloadResult r);

  // Follows the link's redirects: the final URL and the file name it
  // gives. True when both are non-empty.
  [[nodiscard]] static bool HttpResolve(std::string url, std::string& finalUrl, std::u16string& fileName,
                                        base::LauncherLog& log = base::LauncherLog::Process());

  // The read size of HttpDownload; below 1 counts as the default.
  std::int32_t chunkSize = kDefaultChunkSize;
  // Told HttpDownload's progress: multiples of 5, and 100.
  std::function<void(int)> progressCallback;

  std::atomic<DownloadResult> result{DownloadResult::Pending};
  std::atomic<std::uint64_t> downloaded{0};  // bytes of the target so far, resumed bytes included
  std::atomic<std::uint64_t> total{0};       // the target's final size; 0 while unknown
  std::atomic<std::uint64_t> bytesPerSecond{0};

 private:
  struct Block {
    char* data = nullptr;
    std::size_t capacity = 0;
    ~Block();
  };
  friend struct MemoryTransfer;
  friend struct FileTransfer;

  void HttpFileDownload(const std::string& url, const std::filesystem::path& path, PlainHttp plain,
                        const std::filesystem::path& within);
  [[nodiscard]] std::int32_t EffectiveChunkSize() const;
  void FreeBody();

  base::LauncherLog& log_;
  quillet::base::Clock& clock_;
  Block body_;
  std::int32_t bodySize_ = 0;
  int bodyGrowths_ = 0;
  int lastStatus_ = 0;
  std::thread worker_;
  std::mutex requestMutex_;
  CURLM* request_ = nullptr;  // guarded by requestMutex_: the running download's, to wake it
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> localWriteFailed_{false};
};

}  // namespace sorvel::engine

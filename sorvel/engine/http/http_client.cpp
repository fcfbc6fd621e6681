#include "sorvel/engine/http/http_client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "quillet/base/thread_name.hpp"
#include "sorvel/engine/http/curl_easy.hpp"
#include "sorvel/engine/http/response_headers.hpp"
#include "sorvel/engine/http/url.hpp"
#include "sorvel/platform/contained_folder.hpp"
#include "sorvel/platform/fd.hpp"

namespace sorvel::engine {

static_assert(kFileDownloadHeaders.size() == 131);
static_assert(kMemoryDownloadHeaders.size() == 166);
static_assert(kResolveHeaders.size() == 101);

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTagDownload = "HttpDownload";
constexpr std::string_view kTagFile = "HttpFileDownload";
constexpr std::string_view kTagResolve = "HttpResolve";

constexpr long kMemoryStallSeconds = 30;  // requests that may run on the UI thread must end
constexpr long kFileStallSeconds = 120;   // the game download's own watchdog acts at 60 s
constexpr std::size_t kUnknownLengthCapacity = 4194304;
constexpr std::size_t kMaxBody = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t kFileBuffer = 65536;
constexpr std::uint64_t kSyncEvery = 4194304;
constexpr std::size_t kContentRangeLimit = 127;  // what a 128-byte buffer holds
constexpr int kWakeBoundMs = 1000;
constexpr std::size_t kValidatorLimit = 256;     // a longer ETag or date isn't kept
constexpr std::size_t kRecordLimit = 4096;
constexpr std::string_view kRecordSuffix = ".resume";

// The libcurl code a blocked read gets when the download is cancelled.
constexpr unsigned kCancelledReadCode = CURLE_ABORTED_BY_CALLBACK;

// An answer that ends the redirects: curl follows a 3xx with a Location.
bool is_final(const ResponseHeaders& h) {
  if (h.status() < 200) return false;
  return !(h.status() >= 300 && h.status() < 400 && h.status() != 304 && h.location());
}

unsigned code_number(CURLcode c) { return static_cast<unsigned>(c); }

// A failed transfer that never reached an answer: what the retry over plain
// HTTP is for, unless the peer's certificate was refused.
bool retry_over_http(const std::string& url, CURLcode code) {
  return !HttpsToHttp(url).empty() && !curl::IsCertificateError(code);
}

// How an attempt to open a URL went.
struct Attempt {
  CURLcode code = CURLE_OK;
  bool opened = false;  // the final answer's headers arrived
};

// Opens `url`, and once more over http when an https URL can't be opened
// and `plain` allows it;
// logs the failures. `run` makes one attempt. Returns whether one opened.
template <class Run>
bool open_with_retry(base::LauncherLog& log, std::string_view tag, const std::string& url, PlainHttp plain,
                     Run&& run) {
  Attempt a = run(url);
  std::string tried = url;
  if (!a.opened && plain == PlainHttp::kAllowed && retry_over_http(url, a.code)) {
    log.Write("ERROR", tag, fmt::format("InternetOpenUrl failed err={} url={}; retry http", code_number(a.code), url));
    tried = HttpsToHttp(url);
    a = run(tried);
  }
  if (!a.opened) {
    log.Write("ERROR", tag, fmt::format("InternetOpenUrl failed err={} url={}", code_number(a.code), tried));
  }
  return a.opened;
}

// Where a file download writes: a plain path, or a path below a folder out
// of which no link is followed.
class DownloadTarget {
 public:
  DownloadTarget(const std::filesystem::path& path, const std::filesystem::path& within) : path_(path) {
    if (within.empty()) return;
    contained_ = true;
    const auto relative = path.lexically_relative(within);
    if (relative.empty() || *relative.begin() == "..") return;  // not below it: nothing opens
    if (auto folder = platform::ContainedFolder::open(within.string())) {
      folder_.emplace(std::move(*folder));
      relative_ = relative.string();
    }
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The target (or the file named by it and `suffix`) opened; -1 and errno.
  [[nodiscard]] int Open(std::string_view suffix, int flags, unsigned mode = 0644) const {
    if (!contained_) return ::open((path_.string() + std::string(suffix)).c_str(), flags | O_CLOEXEC, mode);
    if (!folder_) {
      errno = EXDEV;
      return -1;
    }
    auto fd = folder_->open_file(relative_ + std::string(suffix), flags, mode);
    return fd ? fd->release() : -1;
  }

  // The size of the target's regular file, when there is one.
  [[nodiscard]] std::optional<std::uint64_t> Size() const {
    const platform::UniqueFd fd(Open("", O_RDONLY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

  void Remove(std::string_view suffix) const {
    if (!contained_) {
      (void)::unlink((path_.string() + std::string(suffix)).c_str());
    } else if (folder_) {
      (void)folder_->remove(relative_ + std::string(suffix));
    }
  }

 private:
  std::filesystem::path path_;
  bool contained_ = false;
  std::optional<platform::ContainedFolder> folder_;
  std::string relative_;
};

// A validator fit to be sent back: not weak, not too long, printable.
bool usable_validator(std::string_view v) {
  if (v.empty() || v.size() > kValidatorLimit || v.starts_with("W/")) return false;
  return std::ranges::all_of(v, [](char c) { return c >= 0x20 && c < 0x7F; });
}

std::string record_text(const ResumeRecord& r) {
  return fmt::format("etag={}\nmodified={}\nsize={}\n", r.etag, r.modified, r.size);
}

std::optional<ResumeRecord> parse_record(std::string_view text) {
  ResumeRecord r;
  bool sized = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("etag=")) {
      r.etag = line.substr(5);
    } else if (line.starts_with("modified=")) {
      r.modified = line.substr(9);
    } else if (line.starts_with("size=")) {
      sized = std::from_chars(line.data() + 5, line.data() + line.size(), r.size).ec == std::errc();
    }
  }
  if (!sized || (!r.etag.empty() && !usable_validator(r.etag)) ||
      (!r.modified.empty() && !usable_validator(r.modified))) {
    return std::nullopt;
  }
  if (r.etag.empty() && r.modified.empty() && r.size == 0) return std::nullopt;  // says nothing
  return r;
}

std::optional<ResumeRecord> read_record(const DownloadTarget& target) {
  const platform::UniqueFd fd(target.Open(kRecordSuffix, O_RDONLY));
  if (!fd) return std::nullopt;
  char buf[kRecordLimit];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buf) return std::nullopt;
  return parse_record(std::string_view(buf, static_cast<std::size_t>(n)));
}

void write_record(const DownloadTarget& target, const ResumeRecord& r) {
  const platform::UniqueFd fd(target.Open(kRecordSuffix, O_WRONLY | O_CREAT | O_TRUNC));
  const std::string text = record_text(r);
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    target.Remove(kRecordSuffix);
  }
}

}  // namespace

std::filesystem::path ResumeRecordPath(const std::filesystem::path& target) {
  return target.string() + std::string(kRecordSuffix);
}

bool SaveResumeRecord(const std::filesystem::path& target, const ResumeRecord& record) {
  std::ofstream out(ResumeRecordPath(target), std::ios::binary | std::ios::trunc);
  out << record_text(record);
  return static_cast<bool>(out);
}

std::atomic<int>& LastReportedPercent() {
  static std::atomic<int> percent{0};
  return percent;
}

// ---- in-memory download

struct MemoryTransfer {
  HttpClient& client;
  const std::string& url;
  std::size_t chunk;
  ResponseHeaders headers;
  bool opened = false;
  bool noMemory = false;   // the block could not be had
  bool truncated = false;  // the body outgrew what can be held
  std::optional<std::int64_t> length;
  std::size_t received = 0;

  bool Header(std::string_view line) {
    headers.Feed(line);
    if (!headers.complete() || !is_final(headers)) return true;
    opened = true;
    if (headers.status() != 200) {
      client.log_.Write("ERROR", kTagDownload, fmt::format("HTTP status={} url={}", headers.statusText(), url));
      return false;
    }
    if (const auto l = headers.contentLength()) length = static_cast<std::int64_t>(*l);
    std::size_t capacity = kUnknownLengthCapacity;
    if (length) {
      if (static_cast<std::uint64_t>(*length) > kMaxBody) {
        noMemory = true;
        return false;
      }
      capacity = static_cast<std::size_t>(*length) + chunk;
    }
    capacity = std::max(capacity, chunk);
    client.body_.data = static_cast<char*>(std::calloc(capacity, 1));
    if (client.body_.data == nullptr) {
      noMemory = true;
      return false;
    }
    client.body_.capacity = capacity;
    return true;
  }

  bool Write(std::string_view bytes) {
    if (!opened) return true;  // a redirect's own body
    if (client.body_.data == nullptr) return false;
    auto& block = client.body_;
    while (received + bytes.size() > block.capacity) {
      if (block.capacity * 2 > kMaxBody + chunk) {
        truncated = true;
        return false;
      }
      char* grown = static_cast<char*>(std::realloc(block.data, block.capacity * 2));
      if (grown == nullptr) {
        truncated = true;
        return false;
      }
      std::memset(grown + block.capacity, 0, block.capacity);
      block.data = grown;
      block.capacity *= 2;
      ++client.bodyGrowths_;
    }
    if (received + bytes.size() > kMaxBody) {
      truncated = true;
      return false;
    }
    std::memcpy(block.data + received, bytes.data(), bytes.size());
    received += bytes.size();
    ReportProgress();
    return true;
  }

  void ReportProgress() {
    if (!client.progressCallback || !length || *length <= 0) return;
    const int p = std::min(100, static_cast<int>(static_cast<float>(received) / static_cast<float>(*length) * 100.0f));
    if (p == LastReportedPercent().load() || (p % 5 != 0 && p != 100)) return;
    LastReportedPercent().store(p);
    client.progressCallback(p);
  }

  [[nodiscard]] bool Complete() const {
    if (truncated) return false;
    if (!length) return received >= 1;
    if (*length == 0) return received == 0;
    return static_cast<std::int64_t>(received) >= *length;
  }
};

HttpClient::Block::~Block() { std::free(data); }

HttpClient::HttpClient(base::LauncherLog& log, quillet::base::Clock& clock) : log_(log), clock_(clock) {}

HttpClient::~HttpClient() {
  Cancel();
  if (worker_.joinable()) worker_.join();
  FreeBody();
}

std::int32_t HttpClient::EffectiveChunkSize() const { return chunkSize < 1 ? kDefaultChunkSize : chunkSize; }

void HttpClient::FreeBody() {
  std::free(body_.data);
  body_.data = nullptr;
  body_.capacity = 0;
  bodySize_ = 0;
  bodyGrowths_ = 0;
}

bool HttpClient::HttpDownload(std::string url, PlainHttp plain) {
  url = NormalizeUrl(url);
  FreeBody();
  lastStatus_ = 0;
  log_.Write("INFO", kTagDownload, "start url=" + url);
  const auto chunk = static_cast<std::size_t>(EffectiveChunkSize());
  std::optional<MemoryTransfer> done;
  const bool opened = open_with_retry(log_, kTagDownload, url, plain, [&](const std::string& target) {
    FreeBody();
    done.emplace(*this, url, chunk);
    auto h = curl::NewEasy();
    if (!h) return Attempt{CURLE_OUT_OF_MEMORY, false};
    curl::SetCommonOptions(h.get(), kBrowserUserAgent, kMemoryStallSeconds);
    const auto headers = curl::MakeHeaderList(kMemoryDownloadHeaders);
    curl_easy_setopt(h.get(), CURLOPT_URL, target.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    // curl reads in pieces of its buffer's size, as the loop reads in chunks.
    curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, static_cast<long>(std::min<std::size_t>(chunk, CURL_MAX_READ_SIZE)));
    curl::SetCallbacks(h.get(), &*done);
    const CURLcode code = curl_easy_perform(h.get());
    return Attempt{code, done->opened};
  });
  lastStatus_ = opened ? done->headers.status() : 0;
  if (!opened || done->headers.status() != 200 || done->noMemory) {
    FreeBody();
    return false;
  }
  // A read that failed ends the body where it got to, as the end would.
  bodySize_ = static_cast<std::int32_t>(done->received);
  const bool complete = done->Complete();
  log_.Write("INFO", kTagDownload, fmt::format("finished bytes={} {}", done->received, complete ? "OK" : "FAIL"));
  return complete;
}

std::string HttpClient::TakeBody() const {
  if (body_.data == nullptr) return {};
  return std::string(body_.data, static_cast<std::size_t>(bodySize_));
}

bool HttpClient::SaveBody(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  if (body_.data != nullptr) out.write(body_.data, bodySize_);
  return true;
}

// ---- file download

// One attempt at the file download: the answer's rules, then the body
// through a 64 KiB buffer into the target.
struct FileTransfer {
  HttpClient& client;
  const std::string& url;  // the job's URL, for the log
  const DownloadTarget& target;
  std::uint64_t existing;
  const std::optional<ResumeRecord>& record;  // what the existing bytes came from
  ResponseHeaders headers;
  bool opened = false;
  std::string startOver;    // why the partial is dropped and the whole file asked for
  bool refused = false;     // the answer or the target ended it before the body
  bool rangeEnd = false;    // 416 for the partial as it is: it holds the whole file
  bool cancelStop = false;  // the cancel was seen between writes
  bool writeFailed = false;
  bool pastTotal = false;   // the body ran past the file's size
  int fd = -1;
  std::unique_ptr<char[]> buffer;
  std::size_t buffered = 0;
  std::uint64_t position = 0;     // Q: the target's size once the buffer is written
  std::uint64_t sinceSync = 0;
  std::uint64_t sampleBytes = 0;
  quillet::base::TimePoint sampleTime{};

  ~FileTransfer() {
    if (fd >= 0) ::close(fd);
  }

  bool Header(std::string_view line) {
    headers.Feed(line);
    if (!headers.complete() || !is_final(headers)) return true;
    opened = true;
    return Opened();
  }

  bool Opened() {
    auto& log = client.log_;
    const int status = headers.status();
    bool fromStart = true;
    if (status == 416) {
      // Only the size the partial already has, from the file it came from,
      // makes a 416 mean "complete": the answer's size, else the one the
      // partial's record holds.
      std::optional<std::uint64_t> whole;
      if (const auto& range = headers.contentRange(); range && range->size() <= kContentRangeLimit) {
        whole = ContentRangeTotal(*range);
      }
      if (existing > 0 && ((whole && *whole != existing) || ContradictsRecord(whole))) {
        startOver = fmt::format("HTTP 416 for another file (size {}), start over bytes={}",
                                whole ? std::to_string(*whole) : "unknown", existing);
        return false;
      }
      if (existing > 0 && !whole && (!record || record->size != existing)) {
        startOver = fmt::format("HTTP 416 without the file's size, the partial's record says {}, start over bytes={}",
                                record && record->size > 0 ? std::to_string(record->size) : "unknown", existing);
        return false;
      }
      rangeEnd = true;
      return false;
    } else if (status == 200) {
      client.downloaded.store(0);
      client.total.store(headers.contentLength().value_or(0));
    } else if (status == 206) {
      std::optional<std::uint64_t> total;
      std::optional<std::uint64_t> first;
      if (const auto& range = headers.contentRange(); range && range->size() <= kContentRangeLimit) {
        total = ContentRangeTotal(*range);
        first = ContentRangeFirst(*range);
      }
      if (!total && headers.contentLength()) total = *headers.contentLength() + existing;
      // The body must start where the partial ends: written anywhere else,
      // it would shift every byte after it.
      if (existing > 0 && first != existing) {
        startOver = fmt::format("HTTP 206 from byte {} for a resume at {}, start over",
                                first ? std::to_string(*first) : "unknown", existing);
        return false;
      }
      if (existing == 0 && first.value_or(0) != 0) {
        log.Write("ERROR", kTagFile, fmt::format("HTTP 206 from byte {} url={}", *first, url));
        refused = true;
        return false;
      }
      // A server that ignored If-Range, or one without validators, can
      // still give away that the rest belongs to another file.
      if (existing > 0 && ContradictsRecord(total)) {
        startOver = fmt::format("partial file from another version, start over bytes={}", existing);
        return false;
      }
      client.total.store(total.value_or(0));
      fromStart = existing == 0;
    } else {
      log.Write("ERROR", kTagFile, fmt::format("HTTP status={} url={}", headers.statusText(), url));
      refused = true;
      return false;
    }
    fd = fromStart ? target.Open("", O_WRONLY | O_CREAT | O_TRUNC, 0644) : target.Open("", O_WRONLY);
    if (fd >= 0 && !fromStart && ::lseek(fd, static_cast<off_t>(existing), SEEK_SET) < 0) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      client.localWriteFailed_.store(true);
      log.Write("ERROR", kTagFile, "open file failed: " + target.path().string());
      refused = true;
      return false;
    }
    if (fromStart) Record();
    position = fromStart ? 0 : existing;
    buffer = std::make_unique<char[]>(kFileBuffer);
    sampleBytes = position;
    sampleTime = client.clock_.now();
    if (client.cancelRequested_.load()) {
      cancelStop = true;
      return false;
    }
    return true;
  }

  // Whether what the answer says of the whole file (its validators, its
  // size `whole`) differs from the record of the partial: a strong ETag
  // decides alone, else the date, and the size either way.
  [[nodiscard]] bool ContradictsRecord(std::optional<std::uint64_t> whole) const {
    if (!record) return false;
    if (!record->etag.empty() && headers.etag()) {
      if (*headers.etag() != record->etag) return true;
    } else if (!record->modified.empty() && headers.lastModified() && *headers.lastModified() != record->modified) {
      return true;
    }
    return record->size > 0 && whole && *whole != record->size;
  }

  // Notes what a file written from its start is, so that a later resume
  // can ask for the rest of this same file only.
  void Record() {
    ResumeRecord r;
    if (headers.etag() && usable_validator(*headers.etag())) r.etag = *headers.etag();
    if (headers.lastModified() && usable_validator(*headers.lastModified())) r.modified = *headers.lastModified();
    r.size = client.total.load();
    if (r.etag.empty() && r.modified.empty() && r.size == 0) {
      target.Remove(kRecordSuffix);
    } else {
      write_record(target, r);
    }
  }

  bool Write(std::string_view bytes) {
    if (!opened) return true;  // a redirect's own body
    if (fd < 0) return false;
    const std::uint64_t whole = client.total.load();
    if (whole > 0 && position + buffered + bytes.size() > whole) {
      client.log_.Write("ERROR", kTagFile,
                        fmt::format("bytes past the total got>{} expected={}", position + buffered + bytes.size(), whole));
      pastTotal = true;
      return false;
    }
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kFileBuffer - buffered);
      std::memcpy(buffer.get() + buffered, bytes.data(), n);
      buffered += n;
      bytes.remove_prefix(n);
      if (buffered == kFileBuffer && !Flush()) return false;
    }
    return AfterWrite();
  }

  // Writes out the buffer; logs a failed or short write.
  bool Flush() {
    std::size_t done = 0;
    while (done < buffered) {
      const ssize_t n = ::write(fd, buffer.get() + done, buffered - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        client.log_.Write("ERROR", kTagFile, fmt::format("WriteFile failed err={}", n < 0 ? errno : ENOSPC));
        client.localWriteFailed_.store(true);
        writeFailed = true;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    position += buffered;
    sinceSync += buffered;
    buffered = 0;
    if (sinceSync >= kSyncEvery) {
      // Starts writing the window just filled and waits for the one before,
      // which has had a window's time to reach the disk: at most two
      // windows are unwritten, and receiving never waits on the disk.
      const auto window = static_cast<off_t>(sinceSync);
      const auto end = static_cast<off_t>(position);
      ::sync_file_range(fd, end - window, window, SYNC_FILE_RANGE_WRITE);
      if (end - window > 0) {
        ::sync_file_range(fd, std::max<off_t>(0, end - 2 * window), window,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      }
      sinceSync = 0;
    }
    return true;
  }

  bool AfterWrite() {
    const auto now = client.clock_.now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - sampleTime).count();
    const std::uint64_t q = position + buffered;
    client.downloaded.store(q);
    if (elapsed >= 1000) {
      client.bytesPerSecond.store((q - sampleBytes) * 1000 / static_cast<std::uint64_t>(elapsed));
      sampleBytes = q;
      sampleTime = now;
    }
    if (client.cancelRequested_.load()) {
      cancelStop = true;
      return false;
    }
    return true;
  }

  // Writes what is buffered and closes the target.
  void Finish() {
    if (fd < 0) return;
    if (buffered > 0 && !writeFailed) Flush();
    ::fdatasync(fd);
    ::close(fd);
    fd = -1;
  }
};

bool HttpClient::StartFileDownload(std::string url, const std::filesystem::path& path, PlainHttp plain,
                                   std::filesystem::path within) {
  if (url.empty() || path.empty()) return false;
  if (worker_.joinable()) worker_.join();
  cancelRequested_.store(false);
  localWriteFailed_.store(false);
  result.store(DownloadResult::Pending);
  downloaded.store(0);
  total.store(0);
  bytesPerSecond.store(0);
  url = NormalizeUrl(url);
  log_.Write("INFO", kTagFile, "start url=" + url);
  worker_ = std::thread([this, url = std::move(url), path, plain, within = std::move(within)]() {
    quillet::base::set_thread_name("HttpFileDownload");
    HttpFileDownload(url, path, plain, within);
  });
  return true;
}

void HttpClient::HttpFileDownload(const std::string& url, const std::filesystem::path& path, PlainHttp plain,
                                  const std::filesystem::path& within) {
  const DownloadTarget target(path, within);
  std::uint64_t existing = target.Size().value_or(0);
  std::optional<ResumeRecord> record;
  if (existing > 0) {
    // Only bytes known to come from the file the server serves now are
    // continued; a partial of unknown origin would make a broken file.
    record = read_record(target);
    if (!record || (record->size > 0 && existing > record->size)) {
      log_.Write("INFO", kTagFile, fmt::format("partial file of unknown origin, start over bytes={}", existing));
      existing = 0;
      record.reset();
    }
  }
  downloaded.store(existing);

  std::optional<FileTransfer> t;
  bool interrupted = false;  // a cancel, or the launcher's stop, ended a blocked read
  CURLcode code = CURLE_OK;
  bool opened = false;
  for (;;) {
    std::string lines(kFileDownloadHeaders);
    if (existing > 0) {
      lines += fmt::format("Range: bytes={}-\r\n", existing);
      // The rest only if it is still the same file, else the whole one.
      const std::string& validator = !record->etag.empty() ? record->etag : record->modified;
      if (!validator.empty()) lines += "If-Range: " + validator + "\r\n";
    }
    opened = open_with_retry(log_, kTagFile, url, plain, [&](const std::string& attempt_url) {
      t.emplace(*this, url, target, existing, record);
      interrupted = false;
      auto h = curl::NewEasy();
      curl::Multi multi(curl_multi_init());
      if (!h || !multi) return Attempt{CURLE_OUT_OF_MEMORY, false};
      curl::SetCommonOptions(h.get(), kBrowserUserAgent, kFileStallSeconds);
      const auto headers = curl::MakeHeaderList(lines);
      curl_easy_setopt(h.get(), CURLOPT_URL, attempt_url.c_str());
      curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, static_cast<long>(kFileBuffer));
      curl::SetCallbacks(h.get(), &*t);
      curl_multi_add_handle(multi.get(), h.get());
      {
        std::lock_guard lock(requestMutex_);
        request_ = multi.get();
      }
      code = CURLE_OK;
      for (;;) {
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        if (running == 0) break;
        if (cancelRequested_.load() || TransfersStopping()) {
          interrupted = true;
          code = CURLE_ABORTED_BY_CALLBACK;
          break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, kWakeBoundMs, nullptr);
      }
      {
        // Cancel wakes the multi handle only while it is stored here.
        std::lock_guard lock(requestMutex_);
        request_ = nullptr;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg == CURLMSG_DONE) code = m->data.result;
      }
      curl_multi_remove_handle(multi.get(), h.get());
      // A cancel before any answer ends the download; no retry follows it.
      return Attempt{code, t->opened || (interrupted && cancelRequested_.load())};
    });
    if (!opened || t->startOver.empty() || existing == 0 || cancelRequested_.load()) break;
    log_.Write("INFO", kTagFile, t->startOver);
    existing = 0;
    record.reset();
    downloaded.store(0);
  }
  if (!opened) return CloseRequest(DownloadResult::Failed);
  if (!t->opened) {
    // Cancelled before the server answered: the target was never touched.
    log_.Write("INFO", kTagFile, fmt::format("cancelled bytes={}", existing));
    return CloseRequest(DownloadResult::Cancelled);
  }
  if (t->rangeEnd) {
    if (existing == 0) return CloseRequest(DownloadResult::Failed);
    total.store(existing);
    downloaded.store(existing);
    log_.Write("INFO", kTagFile, fmt::format("HTTP 416, treat as complete bytes={}", existing));
    target.Remove(kRecordSuffix);
    return CloseRequest(DownloadResult::Done);
  }
  if (t->refused) return CloseRequest(DownloadResult::Failed);

  // The end of the body: all of it, or a connection that closed early,
  // which the length check below tells apart.
  const bool bodyEnded = code == CURLE_OK || code == CURLE_PARTIAL_FILE;
  bool readFailed = false;
  if (interrupted) {
    log_.Write("ERROR", kTagFile, fmt::format("InternetReadFile failed err={}", kCancelledReadCode));
    readFailed = true;
  } else if (!bodyEnded && !t->cancelStop && !t->writeFailed && !t->pastTotal) {
    log_.Write("ERROR", kTagFile, fmt::format("InternetReadFile failed err={}", code_number(code)));
    readFailed = true;
  }
  t->Finish();
  const std::uint64_t q = t->position;
  downloaded.store(q);
  if (cancelRequested_.load()) {
    log_.Write("INFO", kTagFile, fmt::format("cancelled bytes={}", q));
    return CloseRequest(DownloadResult::Cancelled);
  }
  if (t->pastTotal) {
    // A body that doesn't fit the file it claims to be can't be trusted:
    // the next attempt starts over.
    target.Remove("");
    target.Remove(kRecordSuffix);
    downloaded.store(0);
    log_.Write("ERROR", kTagFile, fmt::format("failed bytes={}, start over next time", q));
    return CloseRequest(DownloadResult::Failed);
  }
  if (readFailed || t->writeFailed) {
    log_.Write("ERROR", kTagFile, fmt::format("failed bytes={}", q));
    return CloseRequest(DownloadResult::Failed);
  }
  if (total.load() > 0 && q < total.load()) {
    log_.Write("ERROR", kTagFile, fmt::format("incomplete download got={} expected={}", q, total.load()));
    return CloseRequest(DownloadResult::Failed);
  }
  if (total.load() == 0) total.store(q);
  target.Remove(kRecordSuffix);  // the file is whole: nothing is left to resume
  log_.Write("INFO", kTagFile, fmt::format("finished bytes={}", q));
  CloseRequest(DownloadResult::Done);
}

void HttpClient::CloseRequest(DownloadResult r) {
  result.store(r);
  std::lock_guard lock(requestMutex_);
  request_ = nullptr;
}

int HttpClient::Percent() const {
  const std::uint64_t t = total.load();
  const std::uint64_t d = downloaded.load();
  if (t == 0) return 0;
  if (d < t) return static_cast<int>(d * 100 / t);
  return 100;
}

void HttpClient::Cancel() {
  cancelRequested_.store(true);
  std::lock_guard lock(requestMutex_);
  if (request_ != nullptr) curl_multi_wakeup(request_);
}

// ---- resolve

namespace {

struct ResolveTransfer {
  ResponseHeaders headers;
  bool opened = false;

  bool Header(std::string_view line) {
    headers.Feed(line);
    if (!headers.complete() || !is_final(headers)) return true;
    // The final answer's headers are all a resolve needs.
    opened = true;
    return false;
  }
  bool Write(std::string_view) { return !opened; }  // only a redirect's own body comes before
};

}  // namespace

bool HttpClient::HttpResolve(std::string url, std::string& finalUrl, std::u16string& fileName,
                             base::LauncherLog& log) {
  finalUrl.clear();
  fileName.clear();
  if (url.empty()) return false;
  const std::string passed = url;
  url = NormalizeUrl(url);
  auto h = curl::NewEasy();
  if (!h) return false;
  curl::SetCommonOptions(h.get(), kBrowserUserAgent, kMemoryStallSeconds);
  const auto headers = curl::MakeHeaderList(kResolveHeaders);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  ResolveTransfer t;
  curl::SetCallbacks(h.get(), &t);
  (void)curl_easy_perform(h.get());
  if (!t.opened) return false;
  if (t.headers.status() != 200) {
    log.Write("ERROR", kTagResolve, fmt::format("status={} url={}", t.headers.statusText(), passed));
    return false;
  }
  const char* effective = nullptr;
  if (curl_easy_getinfo(h.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr &&
      *effective != '\0') {
    finalUrl = effective;
  } else {
    finalUrl = passed;
  }
  fileName = FileNameFromUrl(finalUrl);
  log.Write("INFO", kTagResolve, "final_url=" + finalUrl);
  return !finalUrl.empty() && !fileName.empty();
}

}  // namespace sorvel::engine

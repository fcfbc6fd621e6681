/*
 * Compares nothing itself, but yields the two sides of a comparison: what a server says about a
 * file, and the MD5 of a local one. HttpHead parses the URL, sends a request without a body and
 * lets HeadTransfer gather the response headers, then checks the status before it reads the time
 * and the ETag. EtagAsMd5 and FileMd5 both give lower-case hex, so their results can be compared
 * as strings.
 */
#include "sorvel/engine/http/http_head.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "sorvel/base/md5.hpp"
#include "sorvel/engine/http/curl_easy.hpp"
#include "sorvel/engine/http/response_headers.hpp"
#include "sorvel/engine/http/url.hpp"

namespace sorvel::engine {
namespace {

constexpr const char* kHeadUserAgent = "Launcher-SelfUpdate";
constexpr long kHeadStallSeconds = 30;
constexpr std::size_t kEtagLimit = 127;  // what a 128-byte buffer holds
constexpr std::size_t kMd5Piece = 1 << 20;

struct HeadTransfer {
  ResponseHeaders headers;
  bool Header(std::string_view line) {
    headers.Feed(line);
    return true;
  }
  bool Write(std::string_view) { return true; }
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::string EtagAsMd5(std::string_view raw) {
  std::string copy;
  // Quotes and blanks are dropped wherever they stand, not just at the ends. The length test then
  // rejects decorated tags: 32 digits followed by "-2" leave 34 characters.
  for (const char c : raw) {
    if (c == '"' || c == ' ' || c == '\t') continue;
    copy += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (copy.size() != 32) return {};
  for (const char c : copy) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return copy;
}

bool HttpHead(std::string url, std::chrono::system_clock::time_point* lastModified, std::string* etag,
              std::string_view tag, base::LauncherLog& log) {
  url = NormalizeUrl(url);
  if (url.empty()) return false;
  // curl reads this handle during the transfer and does not take it over. Declared before h, it is
  // also released after it.
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return false;
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    log.Write("ERROR", tag,
              fmt::format("InternetCrackUrl failed url={} err={}", url, static_cast<unsigned>(rc)));
    return false;
  }
  auto h = curl::NewEasy();
  if (!h) return false;
  curl::SetCommonOptions(h.get(), kHeadUserAgent, kHeadStallSeconds);
  // The Pragma header is what a request that must reach the origin server sends.
  const auto headers = curl::MakeHeaderList("Pragma: no-cache\r\n");
  curl_easy_setopt(h.get(), CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  // Without this option curl does not keep the Last-Modified time, and the CURLINFO_FILETIME_T
  // query below would give -1.
  curl_easy_setopt(h.get(), CURLOPT_FILETIME, 1L);
  HeadTransfer t;
  curl::SetCallbacks(h.get(), &t);
  if (curl_easy_perform(h.get()) != CURLE_OK) return false;
  if (t.headers.status() != 200) {
    log.Write("ERROR", tag, fmt::format("HEAD status={} url={}", t.headers.statusText(), url));
    return false;
  }
  bool ok = true;
  if (lastModified != nullptr) {
    curl_off_t seconds = -1;
    // curl reports an unknown time as -1, so 0, the epoch itself, still counts as a time.
    if (curl_easy_getinfo(h.get(), CURLINFO_FILETIME_T, &seconds) == CURLE_OK && seconds >= 0) {
      *lastModified = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    } else {
      log.Write("INFO", tag, "HEAD ok but no Last-Modified url=" + url);
      // No early return here: the ETag is still stored, so a caller can get false together with a
      // fresh etag.
      ok = false;
    }
  }
  if (etag != nullptr) {
    // A missing or overlong ETag leaves *etag alone, while one that fits but is no MD5 sets it to
    // "".
    if (const auto& raw = t.headers.etag(); raw && raw->size() <= kEtagLimit) *etag = EtagAsMd5(*raw);
  }
  return ok;
}

bool HttpHeadWithFallback(std::string url, std::chrono::system_clock::time_point* lastModified, std::string* etag,
                          std::string_view tag, base::LauncherLog& log) {
  // Any failure leads to the retry, a bad status or a missing Last-Modified included.
  if (HttpHead(url, lastModified, etag, tag, log)) return true;
  const std::string plain = HttpsToHttp(url);
  if (plain.empty()) return false;
  return HttpHead(plain, lastModified, etag, tag, log);
}

bool FileMd5(const std::filesystem::path& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return FileMd5(fd, out);
}

bool FileMd5(int fd, std::string& out) {
  out.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kFileMd5Limit) return false;
  base::Md5 md5;
  const auto piece = std::make_unique<std::uint8_t[]>(kMd5Piece);
  std::uint64_t got = 0;
  while (got < size) {
    // Reading starts at the descriptor's current offset, so that must be 0 or got ends short of
    // size. The last request is cut to the remainder: 2.5 MiB is asked for as 1, 1 and 0.5 MiB.
    const ssize_t n = ::read(fd, piece.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kMd5Piece, size - got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    md5.Update(std::span<const std::uint8_t>(piece.get(), static_cast<std::size_t>(n)));
    got += static_cast<std::uint64_t>(n);
  }
  // A file that shrank after fstat, or a read error, ends here with out still empty.
  if (got != size) return false;
  out = base::Md5Hex(md5.Final());
  return out.size() == 32;
}

}  // namespace sorvel::engine

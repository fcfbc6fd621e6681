/*
 * Keeps a local copy of the background video, so that it is downloaded only when no usable copy is
 * there. EnsureCachedFile looks at the cache path and otherwise calls DownloadBgVideo, which
 * streams the body through VideoTransfer into a temporary file and puts it in place once the whole
 * transfer has succeeded. A stop flag from the caller and the launcher-wide one both end a
 * transfer.
 */
#include "sorvel/engine/video/bg_video_cache.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>

#include "sorvel/engine/http/curl_easy.hpp"
#include "sorvel/platform/files.hpp"

namespace sorvel::engine {
namespace {

constexpr std::array<std::string_view, 5> kVideoExtensions = {".wmv", ".mp4", ".asf", ".avi", ".mov"};
constexpr long kStallSeconds = 60;

// Writes the body to the temporary file while the status is 200 and nobody
// asked to stop.
struct VideoTransfer {
  std::FILE* file = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::uint64_t written = 0;
  bool failed = false;

  bool Stopping() const { return (stop != nullptr && stop->load()) || TransfersStopping(); }
  bool Header(std::string_view) { return !Stopping(); }
  bool Write(std::string_view bytes) {
    // The size is checked before writing, so the file never grows past the limit.
    if (Stopping() || written + bytes.size() > kMaxBgVideoBytes) return false;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
      failed = true;
      return false;
    }
    written += bytes.size();
    return true;
  }
};

// curl hands back the XFERINFODATA pointer as self, and a nonzero result aborts the transfer, even
// while no data arrives.
int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<VideoTransfer*>(self)->Stopping() ? 1 : 0;
}

}  // namespace

std::string BgVideoCacheName(std::string_view url) {
  const auto sep = url.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? url : url.substr(sep + 1);
  // "x/Intro.WMV?v=2" is cut to "Intro.WMV", whose lowered ending ".wmv" is known, which gives
  // "bg.wmv".
  last = last.substr(0, last.find_first_of("?#"));
  if (last.size() > 3) {
    if (const auto dot = last.rfind('.'); dot != std::string_view::npos) {
      std::string ext(last.substr(dot));
      for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      for (std::string_view known : kVideoExtensions) {
        if (ext == known) return "bg" + ext;
      }
    }
  }
  return "bg.mp4";
}

bool DownloadBgVideo(const std::string& targetPath, const std::string& url, const std::atomic<bool>* stop) {
  if (url.empty() || targetPath.empty()) return false;
  const std::string temporary = targetPath + ".download";
  ::unlink(temporary.c_str());
  curl::Easy h = curl::NewEasy();
  if (!h) return false;
  VideoTransfer transfer{.file = std::fopen(temporary.c_str(), "wb"), .stop = stop};
  if (transfer.file == nullptr) return false;
  curl::SetCommonOptions(h.get(), "Sorvel-BgVideo", kStallSeconds);
  curl::SetCallbacks(h.get(), &transfer);
  // Our own check replaces the common one: it also watches this video's stop.
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  const CURLcode code = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // fclose writes out what is still buffered, so a full disk may show only here; it must also come
  // before the file is moved into place.
  const bool closed = std::fclose(transfer.file) == 0;
  const bool ok = code == CURLE_OK && status == 200 && closed && !transfer.failed && !transfer.Stopping();
  if (!ok || !platform::replace_file(temporary, targetPath)) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// The folder is made before the download because opening the temporary file needs it; if that
// fails, it surfaces as a failed download.
bool EnsureCachedFile(const std::string& cachePath, const std::string& url, const std::atomic<bool>* stop,
                      base::LauncherLog& log) {
  // An empty file doesn't count as a cached video and is downloaded again.
  if (const auto size = platform::file_size(cachePath); size && *size > 0) {
    log.Write("INFO", "VideoBg", "use local cache");
    return true;
  }
  (void)platform::create_parent_dirs(cachePath);
  log.Write("INFO", "VideoBg", "download once");
  if (DownloadBgVideo(cachePath, url, stop)) return true;
  log.Write("ERROR", "VideoBg", "download failed, keep png fallback");
  return false;
}

}  // namespace sorvel::engine

// The background video is downloaded once into the soft folder and played
// from there on every start: its cache file's name and the download.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "sorvel/base/launcher_log.hpp"

namespace sorvel::engine {

// The largest video taken from the server.
inline constexpr std::uint64_t kMaxBgVideoBytes = 512ull * 1024 * 1024;

// "bg" + the URL's extension when it is .wmv, .mp4, .asf, .avi or .mov (any
// case), taken from the last path segment cut at '?' or '#' and only when
// that is longer than 3 characters; otherwise "bg.mp4".
[[nodiscard]] std::string BgVideoCacheName(std::string_view url);

// Downloads `url` to `targetPath` through "<targetPath>.download": status 200
// required, `stop` (when given) checked as the data arrives. True when the
// target holds the whole download; otherwise no temporary file stays.
[[nodiscard]] bool DownloadBgVideo(const std::string& targetPath, const std::string& url,
                                   const std::atomic<bool>* stop);

// A non-empty cached file is used as it is; otherwise it is downloaded once.
// Logs with the tag "VideoBg".
[[nodiscard]] bool EnsureCachedFile(const std::string& cachePath, const std::string& url,
                                    const std::atomic<bool>* stop, base::LauncherLog& log);

}  // namespace sorvel::engine

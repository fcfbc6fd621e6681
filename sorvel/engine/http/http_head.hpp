// HEAD requests that tell whether a file on the content server differs from
// the local copy (its time, and the MD5 the server gives as its ETag), and
// the MD5 of a local file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "sorvel/base/launcher_log.hpp"

namespace sorvel::engine {

// A HEAD request for `url`. True when the server answered 200 and, when
// `lastModified` is asked for, gave a Last-Modified time. `etag` (when asked
// for) receives EtagAsMd5 of the ETag, or stays as it was without one. Its
// log lines carry `tag`: that of the step the request is made for.
[[nodiscard]] bool HttpHead(std::string url, std::chrono::system_clock::time_point* lastModified,
                            std::string* etag, std::string_view tag,
                            base::LauncherLog& log = base::LauncherLog::Process());
// HttpHead, and once more over http:// when an https:// request fails.
[[nodiscard]] bool HttpHeadWithFallback(std::string url, std::chrono::system_clock::time_point* lastModified,
                                        std::string* etag, std::string_view tag,
                                        base::LauncherLog& log = base::LauncherLog::Process());
// The 32 lower-case hex digits of an MD5 given as an ETag (quotes, blanks
// and letter case don't matter), or "" for anything else, a multi-part
// ETag ("…-N") included.
[[nodiscard]] std::string EtagAsMd5(std::string_view raw);
// The lower-case hex MD5 of a whole file of at most 200 MiB, read in pieces;
// true when `out` has the 32 digits.
[[nodiscard]] bool FileMd5(const std::filesystem::path& path, std::string& out);
// The same for a file already open for reading.
[[nodiscard]] bool FileMd5(int fd, std::string& out);

inline constexpr std::uint64_t kFileMd5Limit = 209715200;

}  // namespace sorvel::engine

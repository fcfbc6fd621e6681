#include "sorvel/engine/sync/cdn_sync.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "sorvel/base/text.hpp"
#include "sorvel/engine/http/http_head.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/process.hpp"
#include "sorvel/platform/server_paths.hpp"

namespace sorvel::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTag = "DunSync";
constexpr auto kPoll = 100ms;
constexpr auto kAfterKill = 500ms;
constexpr auto kRetryPause = 300ms;
constexpr int kReplaceAttempts = 9;
constexpr std::chrono::milliseconds kKillWait{5000};

void remove_file(const std::string& path) { (void)std::remove(path.c_str()); }

std::string with_slash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Local time not older than the server's: nothing to fetch.
bool local_is_current(const std::string& path, platform::FileTime remote) {
  const auto local = platform::mtime(path);
  return local && *local >= remote;
}

}  // namespace

bool ReplaceFileWith(const std::string& target, const std::string& downloaded) {
  // The rename replaces the target in one step: a move that fails leaves
  // the old program in place.
  return platform::replace_file(downloaded, target).has_value();
}

int ForceKillRunning(const std::string& fileName, const std::string& fullPath, std::string_view tag,
                     base::LauncherLog& log) {
  int killed = 0;
  for (const pid_t pid : platform::find_processes(fileName, fullPath)) {
    if (pid <= 0 || pid == ::getpid()) continue;
    log.Write("INFO", tag, fmt::format("force-kill running: {} pid={}", fullPath, pid));
    if (!platform::kill_now(pid)) continue;
    (void)platform::wait_exit(pid, kKillWait);
    ++killed;
  }
  return killed;
}

bool MainProgramNeedsUpdate(const std::string& folder, const std::string& url, const std::string& fileName,
                            base::LauncherLog& log) {
  if (folder.empty() || url.empty() || fileName.empty()) return false;
  const std::string name = platform::to_local_path(fileName);
  if (name.empty() || name.back() == '/') return false;
  // Where the sync writes: a sub-folder of the name is kept.
  const std::string path = with_slash(folder) + name;
  const bool exists = platform::path_exists(path);
  std::chrono::system_clock::time_point remote{};
  const bool head_ok = HttpHeadWithFallback(url, &remote, nullptr, log);
  if (exists && head_ok) return !local_is_current(path, remote);
  return !exists;
}

bool DownloadUrlToFileWithProgress(GameTaskContext& ctx, bool box, const std::string& url,
                                   const std::string& destination, const std::string& label, std::string_view tag) {
  if (tag.empty()) tag = "CdnSync";
  remove_file(destination);
  HttpClient client(ctx.log, ctx.clock);
  if (!box) {
    if (client.HttpDownload(url, PlainHttp::kRefused) && client.SaveBody(destination)) return true;
    remove_file(destination);
    ctx.log.Write("ERROR", tag, "download failed url=" + url);
    return false;
  }
  GameDisplay& display = ctx.display;
  if (!label.empty()) display.SetProgressText(label);
  display.ResetProgress();
  display.ShowSpeed(0, 0, 0, false);
  display.StartProgressTimer();
  if (!client.StartFileDownload(url, destination, PlainHttp::kRefused)) {
    ctx.log.Write("ERROR", tag, "StartUrlDownloadToFile failed url=" + url);
    remove_file(destination);
    display.StopProgressTimer();
    return false;
  }
  int last = -1;
  while (client.result.load() == DownloadResult::Pending) {
    if (ctx.stop.stop_requested()) client.Cancel();
    const int percent = client.Percent();
    if (percent != last) {
      last = percent;
      ctx.state.progressPercent.store(percent);
      display.SetProgress(percent, false);
      display.ShowSpeed(static_cast<std::int64_t>(client.bytesPerSecond.load()),
                        static_cast<std::int64_t>(client.downloaded.load()),
                        static_cast<std::int64_t>(client.total.load()), true);
    }
    ctx.clock.sleep_thread_for(kPoll);
  }
  if (client.result.load() == DownloadResult::Done) {
    display.SetProgress(100, true);
    display.ShowSpeed(0, 0, 0, false);
    display.StopProgressTimer();
    return true;
  }
  ctx.log.Write("ERROR", tag, "download failed url=" + url);
  remove_file(destination);
  display.ShowSpeed(0, 0, 0, false);
  display.StopProgressTimer();
  return false;
}

void SyncFileFromCdn(GameTaskContext& ctx, const std::string& folder, const std::string& url,
                     const std::string& fileName, const std::string& label) {
  auto& log = ctx.log;
  if (folder.empty()) return;
  if (url.empty() || fileName.empty()) {
    log.Write("INFO", kTag, "skip (url/name empty) folder=" + folder);
    return;
  }
  const std::string local = platform::to_local_path(fileName);
  const auto slash = local.rfind('/');
  const std::string sub = slash == std::string::npos ? "" : local.substr(0, slash);
  const std::string name = slash == std::string::npos ? local : local.substr(slash + 1);
  if (base::EqualsIgnoringCase(name, ".exe") || name.empty()) return;
  if (!platform::is_directory(folder)) return;
  std::string dir = with_slash(folder);
  if (!sub.empty()) {
    dir += sub + "/";
    std::error_code ec;
    std::filesystem::create_directory(dir, ec);
  }
  const std::string target = dir + name;

  std::chrono::system_clock::time_point remote{};
  std::string etag;
  const bool head_ok = HttpHeadWithFallback(url, &remote, &etag, log);
  if (platform::path_exists(target)) {
    if (!etag.empty()) {
      std::string digest;
      if (FileMd5(target, digest) && digest == etag) {
        log.Write("INFO", kTag, "up-to-date (md5): " + target);
        return;
      }
    } else if (head_ok) {
      if (local_is_current(target, remote)) {
        log.Write("INFO", kTag, "up-to-date: " + target);
        return;
      }
    } else {
      log.Write("INFO", kTag, "no Last-Modified, keep local: " + target);
      return;
    }
  }

  const std::string tmp = target + ".download";
  remove_file(tmp);
  if (!DownloadUrlToFileWithProgress(ctx, true, url, tmp, label, kTag)) return;
  if (!etag.empty()) {
    std::string digest;
    const bool read = FileMd5(tmp, digest);
    if (!read || digest != etag) {
      remove_file(tmp);
      log.Write("ERROR", kTag, fmt::format("md5 mismatch expect={} got={}", etag, read ? digest : "(read fail)"));
      return;
    }
    log.Write("INFO", kTag, "md5 ok " + digest);
  }

  if (ForceKillRunning(name, target, kTag, log) > 0) ctx.clock.sleep_thread_for(kAfterKill);
  bool replaced = ReplaceFileWith(target, tmp);
  for (int attempt = 1; !replaced && attempt < kReplaceAttempts; ++attempt) {
    (void)ForceKillRunning(name, target, kTag, log);
    ctx.clock.sleep_thread_for(kRetryPause);
    replaced = ReplaceFileWith(target, tmp);
  }
  if (!replaced) {
    log.Write("ERROR", kTag, fmt::format("save failed after kill: {} err={}", target, errno));
    remove_file(tmp);
    return;
  }
  if (head_ok) (void)platform::set_mtime(target, remote);
  log.Write("INFO", kTag, "updated: " + target);
}

}  // namespace sorvel::engine

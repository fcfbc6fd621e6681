/*
 * Replaces a program file with the server's copy, changing the installed file only at the very
 * end. SyncFileFromCdn asks for the headers first and stops if the digest or the time says the
 * local file is current. Otherwise DownloadUrlToFileWithProgress fetches into a ".download" file
 * beside the target, which is hashed again when the server gave an ETag. Only then are running
 * copies killed and the file renamed into place, with retries. Paths below the game folder go
 * through ContainedFolder, and failures end in a log line or a quiet return, with no result for
 * the caller.
 */
#include "sorvel/engine/sync/cdn_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "sorvel/base/text.hpp"
#include "sorvel/engine/http/http_head.hpp"
#include "sorvel/platform/contained_folder.hpp"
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
// Counts the first rename too, so at most eight retries follow, with 8 x 300 ms = 2.4 s of pauses
// between them.
constexpr int kReplaceAttempts = 9;
constexpr std::chrono::milliseconds kKillWait{5000};

void remove_file(const std::string& path) { (void)std::remove(path.c_str()); }

// `path` below `within` as a relative path; "" when it isn't below it.
std::string relative_to(const std::string& path, const std::string& within) {
  // Works on the text alone and resolves no links: "/g/bin/a.exe" within "/g/" gives "bin/a.exe",
  // while "/h/a.exe" gives "../h/a.exe" and so "".
  const auto rel = std::filesystem::path(path).lexically_relative(within);
  return rel.empty() || *rel.begin() == ".." ? std::string() : rel.string();
}

// Removes `path`, never through a link out of `within` (when given).
void remove_below(const std::string& path, const std::string& within) {
  if (within.empty()) return remove_file(path);
  if (auto folder = platform::ContainedFolder::open(within)) (void)folder->remove(relative_to(path, within));
}

std::string with_slash(std::string folder) {
  // An empty folder stays empty; adding the slash would turn it into the root.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Local time not older than the server's: nothing to fetch.
bool local_is_current(const std::string& path, platform::FileTime remote) {
  const auto local = platform::mtime(path);
  // Equal times count as current, which is what a file stamped with the server's time after a sync
  // relies on. A file whose time can't be read counts as outdated.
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
    // The launcher must not end itself, and to kill() an id of zero or less means a whole group of
    // processes.
    if (pid <= 0 || pid == ::getpid()) continue;
    log.Write("INFO", tag, fmt::format("force-kill running: {} pid={}", fullPath, pid));
    if (!platform::kill_now(pid)) continue;
    (void)platform::wait_exit(pid, kKillWait);
    // Counts each process the kill succeeded for; the outcome of the wait is not looked at.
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
  // Asks for the time but not the ETag, so the local file is not hashed for this check.
  const bool head_ok = HttpHeadWithFallback(url, &remote, nullptr, kTag, log);
  // Without a usable time from the server an existing file is left as it is, and only a missing
  // one needs the download.
  if (exists && head_ok) return !local_is_current(path, remote);
  return !exists;
}

bool DownloadUrlToFileWithProgress(GameTaskContext& ctx, bool box, const std::string& url,
                                   const std::string& destination, const std::string& label, std::string_view tag,
                                   const std::string& within) {
  if (tag.empty()) tag = "CdnSync";
  // A failed download leaves nothing behind, no resume record either.
  const auto discard = [&](const std::string& path) {
    remove_below(path, within);
    remove_below(ResumeRecordPath(path).string(), within);
  };
  // Used on the way without the box, where the body arrives in memory first. A destination that
  // isn't below `within` becomes an empty relative path.
  const auto save_body = [&](const HttpClient& client) {
    if (within.empty()) return client.SaveBody(destination);
    auto folder = platform::ContainedFolder::open(within);
    return folder && folder->write_file_replacing(relative_to(destination, within), client.TakeBody()).has_value();
  };
  // Clears leftovers of an earlier run, the resume record included, so the new download starts
  // from nothing.
  discard(destination);
  HttpClient client(ctx.log, ctx.clock);
  if (!box) {
    if (client.HttpDownload(url, PlainHttp::kRefused) && save_body(client)) return true;
    discard(destination);
    ctx.log.Write("ERROR", tag, "download failed url=" + url);
    return false;
  }
  GameDisplay& display = ctx.display;
  if (!label.empty()) display.SetProgressText(label);
  display.ResetProgress();
  display.ShowSpeed(0, 0, 0, false);
  display.StartProgressTimer();
  if (!client.StartFileDownload(url, destination, PlainHttp::kRefused, within)) {
    ctx.log.Write("ERROR", tag, "StartUrlDownloadToFile failed url=" + url);
    discard(destination);
    display.StopProgressTimer();
    return false;
  }
  // No percent shown yet, so that a first value of 0 still reaches the bar.
  int last = -1;
  while (client.result.load() == DownloadResult::Pending) {
    // Cancelling only asks: the loop goes on until the client itself leaves Pending, and the file
    // is discarded after that.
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
    // The transfer can finish between two polls, so the bar may never have been told 100; it is
    // forced here.
    display.SetProgress(100, true);
    display.ShowSpeed(0, 0, 0, false);
    display.StopProgressTimer();
    return true;
  }
  // A file that can't be written here is no network failure: said as such.
  ctx.log.Write("ERROR", tag,
                client.localWriteFailed() ? "save refused: " + destination : "download failed url=" + url);
  discard(destination);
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
  // "bin/Main.exe" splits into the sub-folder "bin" and the name "Main.exe"; the bare name is what
  // running processes are looked up by.
  const auto slash = local.rfind('/');
  const std::string sub = slash == std::string::npos ? "" : local.substr(0, slash);
  const std::string name = slash == std::string::npos ? local : local.substr(slash + 1);
  if (base::EqualsIgnoringCase(name, ".exe") || name.empty()) return;
  // The game folder itself must already exist; only sub-folders of the name are created.
  if (!platform::is_directory(folder)) return;
  // Every step below the game folder: a link in it that leads elsewhere is
  // never written through.
  auto contained = platform::ContainedFolder::open(with_slash(folder));
  if (!contained) return;
  const platform::ContainedFolder& game = *contained;
  const std::string within = with_slash(folder);
  const std::string rel = sub.empty() ? name : sub + "/" + name;
  const std::string target = within + rel;
  if (auto made = game.create_parent_dirs(rel); !made) {
    log.Write("ERROR", kTag, "can't make the folder of " + target + ": " + made.error().chain_text());
    return;
  }
  const auto exists = [&](const std::string& relative) { return game.stat(relative).has_value(); };

  std::chrono::system_clock::time_point remote{};
  std::string etag;
  const bool head_ok = HttpHeadWithFallback(url, &remote, &etag, kTag, log);
  if (exists(rel)) {
    // An ETag decides alone, whatever the times say, and is expected to be the plain MD5 of the
    // file. A local file that can't be hashed counts as different and is fetched.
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
      // With nothing to compare by, a file that is there wins; a missing one skips this whole
      // block and is downloaded.
      log.Write("INFO", kTag, "no Last-Modified, keep local: " + target);
      return;
    }
  }

  // Kept in the target's own folder, so the final rename has no need to copy between file systems.
  const std::string tmp = target + ".download";
  const std::string tmp_rel = rel + ".download";
  (void)game.remove(tmp_rel);
  // The download has already logged its failure and cleared its file, so there is nothing left to
  // do.
  if (!DownloadUrlToFileWithProgress(ctx, true, url, tmp, label, kTag, within)) return;
  if (!etag.empty()) {
    // Read back through the folder as it was written.
    auto written = game.open_file(tmp_rel, O_RDONLY);
    if (!written) {
      (void)game.remove(tmp_rel);
      log.Write("ERROR", kTag, "save refused: " + tmp + " (" + written.error().chain_text() + ")");
      return;
    }
    std::string digest;
    const bool read = FileMd5(written->get(), digest);
    if (!read || digest != etag) {
      (void)game.remove(tmp_rel);
      log.Write("ERROR", kTag, fmt::format("md5 mismatch expect={} got={}", etag, read ? digest : "(read fail)"));
      return;
    }
    log.Write("INFO", kTag, "md5 ok " + digest);
  }

  // Comes after the digest check, so a broken or failed download never costs the user a running
  // program.
  if (ForceKillRunning(name, target, kTag, log) > 0) ctx.clock.sleep_thread_for(kAfterKill);
  // The rename replaces the target in one step (a link at its name too):
  // a move that fails leaves the old program in place.
  auto replaced = game.rename(tmp_rel, rel);
  // Each retry looks for running copies again, as one may have been started since the last kill.
  for (int attempt = 1; !replaced && attempt < kReplaceAttempts; ++attempt) {
    (void)ForceKillRunning(name, target, kTag, log);
    ctx.clock.sleep_thread_for(kRetryPause);
    replaced = game.rename(tmp_rel, rel);
  }
  if (!replaced) {
    const int err = replaced.error().root_cause().os_code.value_or(0);
    log.Write("ERROR", kTag, fmt::format("save failed after kill: {} err={}", target, err));
    (void)game.remove(tmp_rel);
    return;
  }
  // Gives the file the server's time, so the next comparison finds the two equal. Without a good
  // HEAD, `remote` may still be the epoch it began with.
  if (head_ok) (void)game.set_mtime(rel, remote);
  log.Write("INFO", kTag, "updated: " + target);
}

}  // namespace sorvel::engine

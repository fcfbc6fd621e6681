// The launcher's self-update: the server's build is compared by the MD5 in
// its ETag, downloaded beside the running program, checked and started from
// there, watched by this build, which makes way for it as it starts (hidden;
// the single-instance lock, passed on, held by both). Once its window is up
// it proves itself: only a build that then runs for the proving period, or
// ends normally within it, takes the program's place (Linux lets a running
// program's file be renamed) and this one ends. Until then this build stays
// in place, so a build that fails here, whatever code it carries, never
// replaces it: it is removed, refused for a while, and this one comes back.
// A restart script does the move when the rename can't.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "sorvel/base/text.hpp"
#include "sorvel/engine/http/http_head.hpp"
#include "sorvel/engine/http/url.hpp"
#include "sorvel/engine/startup/startup.hpp"
#include "sorvel/engine/startup/refused_build.hpp"
#include "sorvel/platform/fd.hpp"
#include "sorvel/platform/files.hpp"
#include "sorvel/platform/paths.hpp"
#include "sorvel/platform/process.hpp"

namespace sorvel::engine {
namespace {

constexpr std::string_view kTagSelfUpdate = "SelfUpdate";
constexpr std::uint64_t kMinimumLauncherSize = 65536;
constexpr std::string_view kElfMagic = "\x7f" "ELF";
// 100 ns steps between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kFileTimeEpoch = 116444736000000000ULL;
// How often to look at the new build while it starts and proves itself.
constexpr auto kStartPoll = std::chrono::milliseconds(100);
// How long a new build given up on has to end when asked, before it is killed.
constexpr auto kEndBound = std::chrono::milliseconds(2000);

// What became of a new build started beside this one: before its window
// was up, and over its proving period after.
enum class BuildStart { kStarted, kEnded, kTimedOut, kStopped };
enum class Proof { kRan, kEndedNormally, kFailed, kStopped };

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::uint64_t to_filetime(std::chrono::system_clock::time_point t) {
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  return kFileTimeEpoch + static_cast<std::uint64_t>(ticks);
}

// A regular file, large enough and starting as a Linux program does.
bool looks_like_launcher(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < kMinimumLauncherSize) {
    return false;
  }
  char magic[4] = {};
  return ::pread(fd, magic, sizeof magic, 0) == 4 && std::string_view(magic, 4) == kElfMagic;
}

bool looks_like_launcher(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && looks_like_launcher(fd.get());
}

SpawnFn spawn_or_default(const SpawnFn& spawn) {
  if (spawn) return spawn;
  return [](const std::vector<std::string>& argv, const std::string& folder) {
    return platform::spawn_detached(argv, folder).has_value();
  };
}

// The restart script. Everything it acts on comes in as arguments, so no
// path can change what it runs: $1 the pid to outlive, $2 the program,
// $3 the new build. It starts nothing: the new build it puts in place has
// already run as the launcher, and runs on or was closed by its user.
constexpr std::string_view kRestartScript = R"(#!/bin/sh
pid=$1 exe=$2 new=$3
n=0
while [ "$n" -lt 60 ] && kill -0 "$pid" 2>/dev/null; do sleep 1; n=$((n + 1)); done
tries=0
while [ -e "$new" ] && [ "$tries" -lt 15 ]; do
  mv -f -- "$new" "$exe" 2>/dev/null && break
  tries=$((tries + 1))
  sleep 1
done
rm -f -- "$0"
)";

// Why the new build could not be saved at `fresh` in `folder`; empty when
// it can be.
std::string why_unsaveable(const std::string& folder, const std::string& fresh) {
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return fmt::format("the program's folder {} is not writable (err={})", folder, errno);
  }
  ::unlink(fresh.c_str());
  struct stat there {};
  if (::lstat(fresh.c_str(), &there) == 0) {
    return fmt::format("{} is in the way and can't be removed ({})", fresh,
                       S_ISDIR(there.st_mode) ? "a folder" : "not a file");
  }
  return {};
}

}  // namespace

std::string UpdverMarkerPath(const std::string& exePath) {
  auto runtime = platform::runtime_dir();
  if (!runtime) return {};
  const std::string folder = *runtime + "/Tavrel/upd/";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::uint32_t hash = 0x811C9DC5u;
  for (char16_t unit : base::ToWide(exePath, base::CodePage::kUtf8)) {
    const auto lower = static_cast<std::uint32_t>(std::towlower(static_cast<wint_t>(unit))) & 0xFFFFu;
    hash = (hash ^ lower) * 16777619u;
  }
  return folder + fmt::format("{:08x}.updver", hash);
}

void WriteUpdverMarker(const std::string& exePath, std::uint64_t filetime) {
  const std::string path = UpdverMarkerPath(exePath);
  if (path.empty()) return;
  // A link planted at the name is refused, never followed.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  const std::string text = std::to_string(filetime);
  (void)!::write(fd.get(), text.data(), text.size());
}

void RemoveStartedMarker(const std::string& marker) {
  std::error_code ec;
  std::filesystem::remove_all(marker, ec);
}

bool WriteRestartScript(const std::string& exePath, const std::string& newPath, const SpawnFn& spawn, long pid) {
  const std::string dir = folder_of(exePath);
  const std::string script = dir + "_update_restart.sh";
  ::unlink(script.c_str());
  if (!platform::write_new_file(script, kRestartScript, 0700)) return false;
  const std::string owner = std::to_string(pid > 0 ? pid : static_cast<long>(::getpid()));
  if (!spawn_or_default(spawn)({"/bin/sh", script, owner, exePath, newPath}, dir)) {
    ::unlink(script.c_str());
    return false;
  }
  return true;
}

namespace {

// Whether the new build has said that its window is up: a regular file at
// `marker` holding its process id, which only it wrote after its start.
bool SaidItStarted(const std::string& marker, pid_t build) {
  platform::UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char text[32];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  std::string_view said(text, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (said.ends_with('\n')) said.remove_suffix(1);
  return said == std::to_string(build);
}

// Waits (bounded, on ctx's clock) for the new build to say that its window
// is up.
BuildStart WaitForBuild(StartupContext& ctx, const platform::WatchedProcess& build, const std::string& marker) {
  const auto give_up = ctx.clock.now() + kStartWait;
  for (;;) {
    if (SaidItStarted(marker, build.pid)) return BuildStart::kStarted;
    if (platform::has_ended(build)) return BuildStart::kEnded;
    if (ctx.stop.stop_requested()) return BuildStart::kStopped;
    if (ctx.clock.now() >= give_up) return BuildStart::kTimedOut;
    ctx.clock.sleep_thread_for(kStartPoll);
  }
}

// Watches the new build over its proving period (on ctx's clock): how it
// did, and its exit code when it ended.
Proof ProveBuild(StartupContext& ctx, platform::WatchedProcess& build, int& code) {
  const auto until = ctx.clock.now() + ctx.provingPeriod;
  for (;;) {
    if (const auto ended = platform::exit_code(build)) {
      code = *ended;
      return code == 0 ? Proof::kEndedNormally : Proof::kFailed;
    }
    if (ctx.clock.now() >= until) return Proof::kRan;
    if (ctx.stop.stop_requested()) return Proof::kStopped;
    ctx.clock.sleep_thread_for(kStartPoll);
  }
}

// Puts the previous build back at `exePath` from `old`: only a regular file
// that could be a build, opened without following a link, and only that
// very file. False (and nothing in the program's place) otherwise.
bool PutBack(const std::string& old, const std::string& exePath) {
  platform::UniqueFd fd(::open(old.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || !looks_like_launcher(fd.get())) return false;
  struct stat opened {};
  struct stat placed {};
  if (::fstat(fd.get(), &opened) != 0 || ::rename(old.c_str(), exePath.c_str()) != 0) return false;
  if (::lstat(exePath.c_str(), &placed) == 0 && placed.st_dev == opened.st_dev && placed.st_ino == opened.st_ino) {
    return true;
  }
  // Swapped between the look and the move: not what was looked at.
  (void)::rename(exePath.c_str(), old.c_str());
  return false;
}

}  // namespace

void SayStarted(const std::string& marker) {
  // A link planted at the name is refused, never followed.
  platform::UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  const std::string pid = std::to_string(::getpid());
  (void)!::write(fd.get(), pid.data(), pid.size());
}

bool SelfUpdate(StartupContext& ctx, const std::string& rawUrl) {
  auto& log = ctx.log;
  const auto info = [&log](std::string_view text) { log.Write("INFO", kTagSelfUpdate, text); };
  const auto error = [&log](std::string_view text) { log.Write("ERROR", kTagSelfUpdate, text); };
  if (rawUrl.empty()) return false;
  const std::string exeFolder = folder_of(ctx.exePath);
  if (platform::path_exists(exeFolder + "no_self_update")) {
    info("skip (no_self_update marker present)");
    return false;
  }
  const std::string url = NormalizeUrl(rawUrl);
  std::chrono::system_clock::time_point lastModified{};
  std::string etag;
  (void)HttpHeadWithFallback(url, &lastModified, &etag, kTagSelfUpdate, log);
  if (etag.empty()) {
    info("no ETag/MD5 from CDN bucket, skip url=" + url);
    return false;
  }
  std::string local;
  const bool haveLocal = FileMd5(ctx.exePath, local);
  if (haveLocal && local == etag) {
    info("local up-to-date (md5) " + etag);
    return false;
  }
  if (const auto until = RefusedUntil(exeFolder, etag, ctx.clock.system_now())) {
    info(fmt::format("skip build {}: it failed here, not fetched again before {:%Y-%m-%d %H:%M} UTC", etag,
                     std::chrono::floor<std::chrono::minutes>(*until)));
    return false;
  }
  info(fmt::format("md5 mismatch local={} remote={}", haveLocal ? local : "(none)", etag));

  const std::string fresh = exeFolder + "_self_update_new";
  // Fetched only when it can be kept.
  if (const std::string why = why_unsaveable(exeFolder, fresh); !why.empty()) {
    error(fmt::format("can't save the new build: {}; not fetched", why));
    return false;
  }
  info("downloading new version url=" + url);
  HttpClient& client = ctx.state.client;
  if (!client.HttpDownload(url, PlainHttp::kRefused)) {
    ::unlink(fresh.c_str());
    error("download failed");
    return false;
  }
  // Never through a link planted at the name; a write that can't be made
  // is said as such.
  if (auto saved = platform::write_new_file(fresh, client.TakeBody(), 0700); !saved) {
    ::unlink(fresh.c_str());
    error(fmt::format("save refused: {} err={}, not fetched again before {:%Y-%m-%d %H:%M} UTC", fresh,
                      saved.error().root_cause().os_code.value_or(0),
                      std::chrono::floor<std::chrono::minutes>(ctx.clock.system_now() + kRefusedFor)));
    RecordRefusedBuild(exeFolder, etag, ctx.clock.system_now());
    return false;
  }
  if (!looks_like_launcher(fresh)) {
    ::unlink(fresh.c_str());
    error("downloaded file is not a valid ELF");
    return false;
  }
  std::string got;
  if (!FileMd5(fresh, got) || got != etag) {
    ::unlink(fresh.c_str());
    error(fmt::format("downloaded md5 mismatch expect={} got={}", etag, got.empty() ? "(read fail)" : got));
    return false;
  }
  info("download md5 ok " + etag);
  if (lastModified != std::chrono::system_clock::time_point{}) {
    (void)platform::set_mtime(fresh, lastModified);
    WriteUpdverMarker(ctx.exePath, to_filetime(lastModified));
  }
  // The new build runs as the old one did.
  struct stat running {};
  const mode_t mode = ::stat(ctx.exePath.c_str(), &running) == 0 ? (running.st_mode & 07777) : 0755;
  (void)::chmod(fresh.c_str(), mode);

  // The new build runs first from where it lies, and takes the program's
  // place only once it has proved itself; a build that can't start
  // (another machine's, a library missing), dies, hangs or fails within its
  // proving period leaves this one as it was.
  const std::string started = exeFolder + std::string(kStartedMarkerName);
  RemoveStartedMarker(started);
  const std::vector<std::string> argv{fresh, std::string(kStartedArgument) + started,
                                      std::string(kProgramArgument) + ctx.exePath};
  auto build = ctx.startBuild ? ctx.startBuild(argv, exeFolder) : platform::spawn_watched(argv, exeFolder);
  const auto refuse = [&](std::string_view why) {
    error(why);
    RemoveStartedMarker(started);
    ::unlink(fresh.c_str());
    RecordRefusedBuild(exeFolder, etag, ctx.clock.system_now());
    return false;
  };
  if (!build) {
    return refuse(fmt::format("launch of the new build failed err={}, keeping this one",
                              build.error().root_cause().os_code.value_or(0)));
  }
  // Out of its way from its start, so that the two are never seen at once;
  // it holds the single-instance lock with this one from its start.
  info("new build launched, waiting for it to start");
  if (ctx.makeWay) ctx.makeWay(true);
  // After `refused`, this one comes back on the screen.
  const auto come_back = [&ctx](bool refused) {
    if (ctx.makeWay) ctx.makeWay(false);
    return refused;
  };
  switch (WaitForBuild(ctx, *build, started)) {
    case BuildStart::kStarted:
      break;
    case BuildStart::kEnded:
      return come_back(refuse("new build ended before its window was up, keeping this one"));
    case BuildStart::kTimedOut:
      // Ended before its word is cleared: a late one lands before the end.
      (void)platform::end_process(*build, kEndBound);
      return come_back(refuse(fmt::format("new build did not start within {} s, ended it, keeping this one",
                                          std::chrono::duration_cast<std::chrono::seconds>(kStartWait).count())));
    case BuildStart::kStopped:
      // This launcher is closing before the new build was up: it ends with
      // it, untried, and is not fetched again for a while.
      (void)platform::end_process(*build, kEndBound);
      return refuse("launcher closed while the new build was starting, ended it");
  }
  RemoveStartedMarker(started);

  const auto proving = std::chrono::duration_cast<std::chrono::seconds>(ctx.provingPeriod).count();
  info(fmt::format("new build's window is up, making way while it proves itself for {} s", proving));
  int code = 0;
  bool ended = false;  // the new build ended normally: it no longer runs
  switch (ProveBuild(ctx, *build, code)) {
    case Proof::kRan:
      info(fmt::format("new build ran for {} s, it takes this one's place", proving));
      break;
    case Proof::kEndedNormally:
      info("new build ended normally, it takes this one's place");
      ended = true;
      break;
    case Proof::kFailed:
      (void)refuse(fmt::format("new build ended within {} s of its window (exit {}), keeping this one", proving, code));
      if (ctx.makeWay) ctx.makeWay(false);
      return false;
    case Proof::kStopped:
      // This launcher is closing: the new build runs on where it lies, as
      // the user's launcher, and is tried again by the next start.
      return false;
  }

  const auto rename = [&ctx](const std::string& from, const std::string& to) {
    return ctx.rename ? ctx.rename(from, to) : ::rename(from.c_str(), to.c_str()) == 0;
  };
  const std::string old = ctx.exePath + ".old";
  ::unlink(old.c_str());
  bool inPlace = false;
  if (!rename(ctx.exePath, old)) {
    error(fmt::format("rename running exe failed err={}", errno));
  } else if (!rename(fresh, ctx.exePath)) {
    error(fmt::format("move new into place failed err={}", errno));
    if (!PutBack(old, ctx.exePath)) error("previous build is not a program file, not put back: " + old);
  } else {
    inPlace = true;
  }
  if (inPlace) {
    info("new build in place, exiting for replace");
    return true;
  }
  if (!WriteRestartScript(ctx.exePath, fresh, ctx.spawn)) {
    error("schedule replace failed");
    // The new build has been the launcher since its window came up: this
    // one, out of the way, ends rather than stay hidden, and the next start
    // fetches the build again.
    if (ended) {
      ::unlink(fresh.c_str());
      error("new build can't take this one's place, this launcher ends; the next start tries again");
    } else {
      error("new build can't take this one's place, it runs on from " + fresh + " and this launcher ends");
    }
    return true;
  }
  info("update scheduled via helper, will replace in place");
  return true;
}

}  // namespace sorvel::engine

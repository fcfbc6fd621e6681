// The launcher's self-update: the server's build is compared by the MD5 in
// its ETag, downloaded beside the running program, checked and started from
// there. Only once it has said that it runs does its file take the
// program's place (Linux lets a running program's file be renamed) and this
// one end; a build that doesn't start leaves this one running, in place. A
// restart script does the move when the rename can't.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <filesystem>

#include <fmt/format.h>

#include "sorvel/base/text.hpp"
#include "sorvel/engine/http/http_head.hpp"
#include "sorvel/engine/http/url.hpp"
#include "sorvel/engine/startup/startup.hpp"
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
// How long a new build has to say that it started, and how often to look.
constexpr auto kStartWait = std::chrono::seconds(20);
constexpr auto kStartPoll = std::chrono::milliseconds(100);

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::uint64_t to_filetime(std::chrono::system_clock::time_point t) {
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  return kFileTimeEpoch + static_cast<std::uint64_t>(ticks);
}

bool looks_like_launcher(const std::string& path) {
  auto size = platform::file_size(path);
  if (!size || *size < kMinimumLauncherSize) return false;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char magic[4] = {};
  return ::read(fd.get(), magic, sizeof magic) == 4 && std::string_view(magic, 4) == kElfMagic;
}

SpawnFn spawn_or_default(const SpawnFn& spawn) {
  if (spawn) return spawn;
  return [](const std::vector<std::string>& argv, const std::string& folder) {
    return platform::spawn_detached(argv, folder).has_value();
  };
}

// The restart script. Everything it acts on comes in as arguments, so no
// path can change what it runs: $1 the pid to outlive, $2 the program,
// $3 the new build, $4 the program's folder.
constexpr std::string_view kRestartScript = R"(#!/bin/sh
pid=$1 exe=$2 new=$3 dir=$4
n=0
while [ "$n" -lt 60 ] && kill -0 "$pid" 2>/dev/null; do sleep 1; n=$((n + 1)); done
tries=0
while [ -e "$new" ] && [ "$tries" -lt 15 ]; do
  mv -f -- "$new" "$exe" 2>/dev/null && break
  tries=$((tries + 1))
  sleep 1
done
if [ -e "$exe" ]; then
  (cd -- "$dir" && exec "$exe") </dev/null >/dev/null 2>&1 &
fi
rm -f -- "$0"
)";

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

bool WriteRestartScript(const std::string& exePath, const std::string& newPath, const SpawnFn& spawn, long pid) {
  const std::string dir = folder_of(exePath);
  const std::string script = dir + "_update_restart.sh";
  ::unlink(script.c_str());
  {
    platform::UniqueFd fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd) return false;
    if (::write(fd.get(), kRestartScript.data(), kRestartScript.size()) != static_cast<ssize_t>(kRestartScript.size())) {
      ::unlink(script.c_str());
      return false;
    }
  }
  const std::string owner = std::to_string(pid > 0 ? pid : static_cast<long>(::getpid()));
  if (!spawn_or_default(spawn)({"/bin/sh", script, owner, exePath, newPath, dir}, dir)) {
    ::unlink(script.c_str());
    return false;
  }
  return true;
}

bool WaitForStart(StartupContext& ctx, const std::string& marker) {
  const auto give_up = ctx.clock.now() + kStartWait;
  for (;;) {
    if (platform::path_exists(marker)) return true;
    if (ctx.clock.now() >= give_up || ctx.stop.stop_requested()) return false;
    ctx.clock.sleep_thread_for(kStartPoll);
  }
}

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
  (void)HttpHeadWithFallback(url, &lastModified, &etag, log);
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
  info(fmt::format("md5 mismatch local={} remote={}", haveLocal ? local : "(none)", etag));

  const std::string fresh = exeFolder + "_self_update_new";
  ::unlink(fresh.c_str());
  info("downloading new version url=" + url);
  HttpClient& client = ctx.state.client;
  if (!client.HttpDownload(url, PlainHttp::kRefused) || !client.SaveBody(fresh)) {
    ::unlink(fresh.c_str());
    error("download failed");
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

  // The new build runs first from where it lies; a build that can't start
  // (another machine's, a library missing) leaves this one as it was.
  const SpawnFn spawn = spawn_or_default(ctx.spawn);
  const std::string started = exeFolder + std::string(kStartedMarkerName);
  ::unlink(started.c_str());
  errno = 0;
  if (!spawn({fresh, std::string(kStartedArgument) + started}, exeFolder)) {
    error(fmt::format("launch of the new build failed err={}, keeping this one", errno));
    ::unlink(fresh.c_str());
    return false;
  }
  info("new build launched, waiting for it to start");
  if (!WaitForStart(ctx, started)) {
    error(fmt::format("new build did not start within {} s, keeping this one",
                      std::chrono::duration_cast<std::chrono::seconds>(kStartWait).count()));
    ::unlink(started.c_str());
    ::unlink(fresh.c_str());
    return false;
  }
  ::unlink(started.c_str());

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
    (void)rename(old, ctx.exePath);
  } else {
    inPlace = true;
  }
  if (inPlace) {
    info("new build started and in place, exiting for replace");
    return true;
  }
  if (!WriteRestartScript(ctx.exePath, fresh, spawn)) {
    ::unlink(fresh.c_str());
    error("schedule replace failed");
    return false;
  }
  info("update scheduled via helper, will replace & restart");
  return true;
}

}  // namespace sorvel::engine

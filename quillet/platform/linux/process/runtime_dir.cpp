/*
 * Finds the folder for runtime files, names the login session and locks files.
 * RuntimeEnvironment::current gathers the inputs, runtime_folder chooses from them without
 * touching the disk, and runtime_dir creates the chosen folder and checks it. A FileLock keeps its
 * lock by holding the descriptor open.
 */
#include "quillet/platform/linux/process/runtime_dir.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

namespace quillet::platform {

RuntimeEnvironment RuntimeEnvironment::current() {
  return {std::getenv("RUNTIME_DIRECTORY"), std::getenv("XDG_RUNTIME_DIR"), ::geteuid() == 0};
}

// An empty variable counts as unset. RUNTIME_DIRECTORY is taken as it is, while an XDG_RUNTIME_DIR
// of "/run/user/1000" gives "/run/user/1000/quillet".
std::optional<std::filesystem::path> runtime_folder(const RuntimeEnvironment& env) {
  if (env.runtime_directory && *env.runtime_directory) return std::filesystem::path(env.runtime_directory);
  if (env.xdg_runtime_dir && *env.xdg_runtime_dir) return std::filesystem::path(env.xdg_runtime_dir) / "quillet";
  if (env.root) return std::filesystem::path("/run/quillet");
  return std::nullopt;
}

base::Result<std::filesystem::path> runtime_dir(const RuntimeEnvironment& env) {
  const std::optional<std::filesystem::path> folder = runtime_folder(env);
  if (!folder) return base::fail("no runtime folder: XDG_RUNTIME_DIR isn't set");
  const std::filesystem::path& dir = *folder;
  // Makes one level only, so the parent must exist. A folder already there is fine, as the checks
  // below apply to it as well.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(base::Error::last_os("mkdir").context(fmt::format("can't create {}", dir.string())));
  }
  struct stat st {};
  // With lstat a symbolic link fails the directory check, even when it leads to a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::fail(base::Error::last_os("lstat").context(fmt::format("can't look at {}", dir.string())));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail("{} isn't a directory", dir.string());
  if (st.st_uid != ::geteuid()) return base::fail("{} belongs to another user", dir.string());
  return dir;
}

base::Result<std::filesystem::path> runtime_dir() { return runtime_dir(RuntimeEnvironment::current()); }

// sd-login takes pid 0 as the calling process.
std::string login_session() { return login_session_of(0); }

std::string login_session_of(pid_t pid) {
  char* session = nullptr;
  // "0" stands for no session, and also for a lookup that failed.
  if (::sd_pid_get_session(pid, &session) < 0 || !session) return "0";
  std::string s(session);
  std::free(session);
  return s;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so the descriptor is closed only once.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<FileLock> try_lock_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(base::Error::last_os("open").context(fmt::format("can't open {}", path.string())));
  // Owns the descriptor from here on, so the early returns below close it.
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere isn't an error: the result is a FileLock without a file, which the
    // caller must tell apart. As flock goes by the open file, a second try within this process is
    // turned away too.
    if (errno == EWOULDBLOCK) return FileLock{};
    return base::fail(base::Error::last_os("flock").context(fmt::format("can't lock {}", path.string())));
  }
  return lock;
}

}  // namespace quillet::platform

// The private folder of this user's running copies (locks, the pages' data
// folders) and the login session they belong to.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quillet/base/error.hpp"

namespace quillet::platform {

// What the folder is chosen from, passed in so that the choice can be tested.
struct RuntimeEnvironment {
  const char* runtime_directory = nullptr;  // RUNTIME_DIRECTORY, set by the service manager
  const char* xdg_runtime_dir = nullptr;    // XDG_RUNTIME_DIR
  bool root = false;
  [[nodiscard]] static RuntimeEnvironment current();
};

// Where the folder is for that environment; none when there is none.
[[nodiscard]] std::optional<std::filesystem::path> runtime_folder(const RuntimeEnvironment& env);

// The folder, created 0700 when missing; fails unless it is a directory that
// this user owns (a link or another user's folder is refused).
[[nodiscard]] base::Result<std::filesystem::path> runtime_dir(const RuntimeEnvironment& env);
[[nodiscard]] base::Result<std::filesystem::path> runtime_dir();

// The login session of this process, or "0" outside one.
[[nodiscard]] std::string login_session();
// The same for another process, as its cgroup tells it.
[[nodiscard]] std::string login_session_of(pid_t pid);

// An exclusive lock on a file, held until the object goes.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the lock of `path` without waiting: a held lock, or none when
// another process holds it; an error when the file can't be opened or locked.
[[nodiscard]] base::Result<FileLock> try_lock_file(const std::filesystem::path& path);

}  // namespace quillet::platform

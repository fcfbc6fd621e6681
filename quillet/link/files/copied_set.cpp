/*
 * Turns copied local paths into named roots and serves listings and file contents below them.
 * from_paths fixes the roots once; after that, listing and opening both go through
 * resolve_local_path, which walks the names from folder to folder and hands back an open
 * descriptor for the last folder plus the final name. The caller then opens that name itself, with
 * flags that refuse a link. No folder stays open between calls, so each request sees the disk as
 * it is at that moment. Failed system calls are reported through file_error_from_errno.
 */
#include "quillet/link/files/copied_set.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "quillet/base/runtime.hpp"
#include "quillet/base/utf8.hpp"

namespace quillet::link::files {
namespace {

using proto::FileEntry;
using proto::FileError;
using proto::FileKind;
using proto::FilePath;

// Sole owner of a descriptor, where -1 stands for none. Moving leaves -1 behind, so a descriptor
// is closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to the source, which closes it when it dies. In
  // resolve_local_path that is `next`, at the end of each step, so the parent folder closes right
  // after its child has taken over.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// O_PATH gives a handle to walk through without needing read permission on the folder. With
// O_DIRECTORY and O_NOFOLLOW together, a link in place of the folder makes the open fail.
constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reads errno, so it has to come straight after the failed call. In a return statement it runs
// before the local descriptors are closed, which could change errno.
FileError last_error() { return file_error_from_errno(errno); }

std::optional<std::uint64_t> stat_mtime(const struct stat& st) { return mtime_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// The last component of a path as text, trailing slashes ignored.
std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "a/b//" gives "b", and a bare "/" gives an empty string.
  const auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(name);
}

// Expects a path without a trailing slash: "/srv/a" gives "/srv", and "/a" gives "/".
std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

class LocalFileReader final : public FileReader {
 public:
  explicit LocalFileReader(Fd fd) : fd_(std::move(fd)) {}
  FileResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      // A read interrupted by a signal is tried again. Zero is passed on as a success and means
      // the end of the file.
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

 private:
  Fd fd_;
};

}  // namespace

std::optional<std::uint64_t> mtime_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  // The result is unsigned, so a negative time would wrap to a huge one. Otherwise nanoseconds are
  // cut, not rounded: 1'700'000'000 s and 123'456'789 ns give 1'700'000'000'123.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds / 1'000'000);
}

FileError file_error_from_errno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:  // a link on the way, which is never followed
      return FileError::NotFound;
    case EACCES:
    case EPERM:
      return FileError::Denied;
    default:
      return FileError::Io;
  }
}

ResolvedPath::~ResolvedPath() {
  if (dir_ >= 0) ::close(dir_);
}

std::shared_ptr<CopiedSet> CopiedSet::from_paths(const std::vector<std::string>& paths) {
  std::vector<CopiedRoot> roots;
  for (const auto& given : paths) {
    char resolved_buf[PATH_MAX];
    // A path that fails here or below is skipped and the rest still go in, so one deleted file
    // doesn't spoil the whole copy.
    if (::realpath(given.c_str(), resolved_buf) == nullptr) continue;
    const std::string resolved = resolved_buf;
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) continue;
    // The name comes from the path as given, not as resolved: a link "via-link" to "real/folder"
    // is offered as "via-link" while local_path points at the folder.
    std::string name = last_component(given);
    if (name.empty() || name == "/") name = last_component(resolved);
    if (!base::is_valid_utf8(name) || !proto::is_valid_file_name(name)) continue;
    // The first of two equal names wins. Names have to be unique because resolve_local_path finds
    // a root by name alone.
    if (std::ranges::any_of(roots, [&](const CopiedRoot& r) { return r.name == name; })) continue;
    const bool dir = S_ISDIR(st.st_mode);
    // A folder's st_size says nothing about its contents, so it is given as 0.
    FileEntry entry{{name}, dir ? FileKind::Dir : FileKind::File, dir ? 0 : static_cast<std::uint64_t>(st.st_size),
                    stat_mtime(st), std::nullopt};
    roots.push_back(CopiedRoot{std::move(name), resolved, std::move(entry)});
  }
  return std::shared_ptr<CopiedSet>(new CopiedSet(std::move(roots)));
}

// The entries as they were when the set was built; sizes and times aren't looked up again.
std::vector<FileEntry> CopiedSet::entries() {
  std::vector<FileEntry> out;
  out.reserve(roots_.size());
  for (const auto& r : roots_) out.push_back(r.entry);
  return out;
}

FileResult<std::vector<FileEntry>> CopiedSet::list(const FilePath& path) { return walk_local_dir(*this, path); }

FileResult<OpenedFile> CopiedSet::open(const FilePath& path, std::uint64_t offset) {
  return open_local_regular_file(*this, path, offset);
}

FileResult<ResolvedPath> resolve_local_path(const CopiedSet& set, const FilePath& path) {
  if (path.empty()) return std::unexpected(FileError::Invalid);
  const auto& roots = set.roots();
  auto root = std::ranges::find_if(roots, [&](const CopiedRoot& r) { return r.name == path.front(); });
  if (root == roots.end()) return std::unexpected(FileError::NotFound);
  if (path.size() == 1) {
    // A root alone: its parent is opened and its own name left to the caller, who opens it without
    // following links. Links in the parent's path were already resolved by realpath in from_paths.
    Fd parent(::open(parent_of(root->local_path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return std::unexpected(last_error());
    return ResolvedPath(parent.release(), last_component(root->local_path), root->local_path);
  }
  // The root's own last name isn't followed either: a root swapped for a
  // link since it was copied leads nowhere.
  Fd dir(::open(root->local_path.c_str(), kPathFlags));
  if (dir.get() < 0) return std::unexpected(last_error());
  std::string local = root->local_path;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const std::string& name = path[i];
    // Checked before the name reaches openat. O_NOFOLLOW covers just the last component, so a name
    // with a slash could pass through a link, and ".." would climb out of the root.
    if (!proto::is_valid_file_name(name)) return std::unexpected(FileError::Invalid);
    local += "/" + name;
    // The last name is checked but not opened, since it may be a file or a folder. For top, sub,
    // inner.txt the result is the descriptor of sub and the name "inner.txt".
    if (i + 1 == path.size()) break;
    Fd next(::openat(dir.get(), name.c_str(), kPathFlags));
    if (next.get() < 0) return std::unexpected(last_error());
    dir = std::move(next);
  }
  return ResolvedPath(dir.release(), path.back(), std::move(local));
}

FileResult<std::vector<FileEntry>> walk_local_dir(const CopiedSet& set, const FilePath& path) {
  auto resolved = resolve_local_path(set, path);
  if (!resolved) return std::unexpected(resolved.error());
  // Not following the last name either: a file, or a link, is not a folder.
  Fd folder(::openat(resolved->dir(), resolved->name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return std::unexpected(last_error());
  // If this fails, `folder` still owns the descriptor and closes it. Ownership is given up only
  // after success, because closedir will close it then.
  DIR* d = ::fdopendir(folder.get());
  if (d == nullptr) return std::unexpected(last_error());
  const int dfd = folder.release();  // the stream owns it now
  std::vector<FileEntry> out;
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (!base::is_valid_utf8(name) || !proto::is_valid_file_name(name)) continue;
    struct stat st {};
    // An entry deleted since readdir returned it fails here and is left out.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileEntry e{{name}, FileKind::File, 0, stat_mtime(st), std::nullopt};
    if (S_ISLNK(st.st_mode)) {
      e.kind = FileKind::Link;
      char target[PATH_MAX];
      // readlinkat writes no terminating zero, so the string is built from the returned length.
      const ssize_t n = ::readlinkat(dfd, name.c_str(), target, sizeof target);
      if (n >= 0) {
        std::string t(target, static_cast<std::size_t>(n));
        std::ranges::replace(t, '\\', '/');
        // A target that isn't UTF-8 is left unset; the entry is still listed as a link.
        if (base::is_valid_utf8(t)) e.target = std::move(t);
      }
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = FileKind::Dir;
    } else if (S_ISREG(st.st_mode)) {
      e.size = static_cast<std::uint64_t>(st.st_size);
    } else {
      // A pipe, a socket or a device is never served: said so, where it
      // would otherwise come as an empty file.
      e.error = FileError::Invalid;
    }
    out.push_back(std::move(e));
  }
  ::closedir(d);
  // Each path here holds one name, so comparing paths compares names, byte by byte and unsigned:
  // "A", "a", "b".
  std::ranges::sort(out, [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return out;
}

FileResult<OpenedFile> open_local_regular_file(const CopiedSet& set, const FilePath& path, std::uint64_t offset) {
  auto resolved = resolve_local_path(set, path);
  if (!resolved) return std::unexpected(resolved.error());
  struct stat st {};
  // Looks before opening, as merely opening a device can have effects. A link is seen as itself
  // here and so ends as Invalid.
  if (::fstatat(resolved->dir(), resolved->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(last_error());
  }
  // Only regular files: a pipe or a device could hold the reader forever.
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileError::Invalid);
  // Non-blocking, in case the name became a pipe since; a link there now is
  // refused, not followed.
  Fd fd(::openat(resolved->dir(), resolved->name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // ELOOP means the name became a link after the check above. It gets the same Invalid a link gets
  // there, not the NotFound of the general mapping.
  if (fd.get() < 0) return std::unexpected(errno == ELOOP ? FileError::Invalid : last_error());
  // The name may have been replaced between the check and the open, so the type, size and time are
  // taken again from the file actually opened.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(last_error());
  if (!S_ISREG(opened.st_mode)) return std::unexpected(FileError::Io);
  // The flag was needed only for the open. On a regular file it makes no difference to reading, so
  // a failure to clear it is ignored.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Beyond the end is fine (reading then gives nothing); beyond what a
  // file offset can hold fails as io.
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_error());
  FileEntry entry{{path.back()}, FileKind::File, static_cast<std::uint64_t>(opened.st_size), stat_mtime(opened),
                  std::nullopt};
  return OpenedFile{std::make_unique<LocalFileReader>(std::move(fd)), std::move(entry)};
}

base::Awaitable<void> offer_copied_files(std::shared_ptr<Files> files, std::vector<std::string> paths) {
  // The paths move into the closure, which owns them while it runs on the blocking executor.
  auto build = [paths = std::move(paths)] { return CopiedSet::from_paths(paths); };
  auto building = base::run_blocking(files->blocking(), std::move(build));
  std::shared_ptr<CopiedSet> set = co_await std::move(building);
  if (set->roots().empty()) co_return;
  auto offering = files->offer(std::move(set));
  co_await std::move(offering);
}

}  // namespace quillet::link::files

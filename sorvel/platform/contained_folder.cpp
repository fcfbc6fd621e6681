/*
 * Opens, replaces, renames and removes files below one root folder, held as a descriptor so that
 * lookups start at the folder itself and not at its name. Paths are resolved in open_beneath,
 * which has openat2 keep the walk inside or, without it, opens one component at a time. Replacing,
 * renaming, removing and setting times first take the parent's descriptor from parent_of and then
 * act on the bare last name in it, so a folder swapped after the lookup doesn't redirect the call.
 * remove_links_leaving stands apart and works on plain paths.
 */
#include "sorvel/platform/contained_folder.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace sorvel::platform {
namespace {

using quillet::base::Error;
using quillet::base::fail;
using quillet::base::Result;

// Shared by the whole process: cleared once openat2 reports ENOSYS, so that later opens skip a
// call that can't succeed.
std::atomic<bool> g_openat2{true};

// Splits at '/' and drops empty parts and ".": "a//./b/" gives "a" and "b", while "" and "." give
// nothing. ".." is kept, for the callers to judge. The views point into `path`, which must outlive
// them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start && path.substr(start, end - start) != ".") out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// write may take fewer bytes than it was given, so the loop drops what was taken and goes on with
// the rest. A call interrupted by a signal is repeated. Empty data succeeds without a call.
Result<void> write_whole(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A name that stays in the folder it is looked up in.
bool plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

}  // namespace

namespace detail {
void use_openat2(bool on) { g_openat2.store(on); }
}  // namespace detail

Result<ContainedFolder> ContainedFolder::open(const std::string& root, bool create) {
  if (create) {
    std::error_code ec;
    // The error code isn't read: if the folder couldn't be made, the open below fails and reports
    // why.
    std::filesystem::create_directories(root, ec);
  }
  // O_PATH is enough for a descriptor that only serves as the starting point of other calls, and
  // it needs no read permission on the folder. O_DIRECTORY refuses a root that is a file.
  UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::last_os("open").context("can't open the folder " + root));
  return ContainedFolder(root, std::move(fd));
}

// The two ways differ on links and "..": openat2 lets both pass while the walk stays below the
// root, the step-by-step way refuses both. A path without components opens the root itself, which
// parent_of relies on for names at the top.
Result<UniqueFd> ContainedFolder::open_beneath(std::string_view relative, int flags, unsigned mode) const {
  if (relative.starts_with('/')) return fail("{} is not inside {}", relative, root_);
  const auto parts = components(relative);
  const std::string path = parts.empty() ? std::string(".") : std::string(relative);
  if (g_openat2.load()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // Unlike openat, openat2 rejects a mode given without O_CREAT, so it has to be zero then.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, fd_.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Only ENOSYS leads on to the step-by-step way. Any other error is the answer for this path,
    // so a path refused here isn't tried again below.
    if (errno != ENOSYS) return fail(Error::last_os("openat2").context("can't open " + path + " in " + root_));
    g_openat2.store(false);  // an older kernel: every step below, without links
  }
  // No link is followed at any step: stricter than the kernel's own check,
  // which lets links that stay inside pass.
  UniqueFd dir;
  // `at` borrows the root's descriptor for the first step and `dir`'s after that. `next` has to be
  // opened before `dir` is replaced, because `at` may still be the descriptor `dir` owns.
  int at = fd_.get();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // EXDEV is also what openat2 gives for a path that leaves the root. Here "a/../b" gets it too,
    // although it would end up inside.
    if (!plain_name(parts[i])) return fail(Error::os(EXDEV, "open").context("can't open " + path + " in " + root_));
    UniqueFd next(::openat(at, std::string(parts[i]).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(Error::last_os("open").context("can't open " + path + " in " + root_));
    dir = std::move(next);
    at = dir.get();
  }
  const std::string leaf = parts.empty() ? std::string(".") : std::string(parts.back());
  // With no parts the leaf is ".", meaning the root, and plain_name would refuse it; hence the
  // test for parts first.
  if (!parts.empty() && !plain_name(leaf)) {
    return fail(Error::os(EXDEV, "open").context("can't open " + path + " in " + root_));
  }
  UniqueFd fd(::openat(at, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(Error::last_os("open").context("can't open " + path + " in " + root_));
  // O_PATH opens a link itself rather than failing: refused like the rest.
  struct stat st {};
  if ((flags & O_PATH) != 0 && (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode))) {
    return fail(Error::os(ELOOP, "open").context("can't open " + path + " in " + root_));
  }
  return fd;
}

Result<UniqueFd> ContainedFolder::open_file(std::string_view relative, int flags, unsigned mode) const {
  return open_beneath(relative, flags, mode);
}

Result<struct stat> ContainedFolder::stat(std::string_view relative) const {
  // O_PATH needs no read permission on the file. fstat then describes the very object that was
  // opened, with no second lookup by name.
  auto fd = open_beneath(relative, O_PATH, 0);
  if (!fd) return fail(std::move(fd).error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_os("fstat"));
  return st;
}

// "a/b/c.txt" opens "a/b" and returns "c.txt"; "c.txt" leaves `parent` empty and opens the root.
// The last name is not resolved, so a link there is left for the caller to deal with. Paths ending
// in "..", and those with no name at all, are refused.
Result<std::pair<UniqueFd, std::string>> ContainedFolder::parent_of(std::string_view relative) const {
  const auto parts = components(relative);
  if (relative.starts_with('/') || parts.empty() || !plain_name(parts.back())) {
    return fail("{} names no file in {}", relative, root_);
  }
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!parent.empty()) parent += '/';
    parent += parts[i];
  }
  auto dir = open_beneath(parent, O_PATH | O_DIRECTORY, 0);
  if (!dir) return fail(std::move(dir).error());
  return std::pair{std::move(*dir), std::string(parts.back())};
}

// For "a/b/c.bin" this sees to "a", then "a/b", and leaves "c.bin" alone. The order matters:
// parent_of can open the folder above `prefix` only because the turn before has made it.
Result<void> ContainedFolder::create_parent_dirs(std::string_view relative) const {
  if (relative.starts_with('/')) return fail("{} is not inside {}", relative, root_);
  const auto parts = components(relative);
  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
    if (open_beneath(prefix, O_PATH | O_DIRECTORY, 0)) continue;
    auto p = parent_of(prefix);
    if (!p) return fail(std::move(p).error());
    // EEXIST is let through because another process may have made the folder since the check, or a
    // file or link may hold the name; the open that follows tells these apart.
    if (::mkdirat(p->first.get(), p->second.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(Error::last_os("mkdir").context("can't make " + prefix + " in " + root_));
    }
    // What stands there now must be a folder of ours.
    if (auto made = open_beneath(prefix, O_PATH | O_DIRECTORY, 0); !made) return fail(std::move(made).error());
  }
  return {};
}

Result<void> ContainedFolder::prepare_write(std::string_view relative) const {
  QUILLET_TRY(create_parent_dirs(relative));
  auto p = parent_of(relative);
  if (!p) return fail(std::move(p).error());
  const int dir = p->first.get();
  const std::string& name = p->second;
  struct stat st {};
  // The name itself is examined, so a link to a folder passes: the later rename replaces the link.
  // A name that doesn't exist yet passes as well.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return fail(Error::os(EISDIR, "open").context(fmt::format("can't write {} in {}", relative, root_)));
  }
  // The same temporary the write will use: made and removed again.
  const std::string tmp = fmt::format("{}.tmp{}", name, ::getpid());
  UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::last_os("open").context(fmt::format("can't write {} in {}", relative, root_)));
  ::unlinkat(dir, tmp.c_str(), 0);
  return {};
}

Result<void> ContainedFolder::write_file_replacing(std::string_view relative, std::string_view data,
                                                   unsigned mode) const {
  auto p = parent_of(relative);
  if (!p) return fail(std::move(p).error());
  const int dir = p->first.get();
  const std::string& name = p->second;
  // In the target's own folder the rename stays within one file system, so readers find the old
  // file or the whole new one. With process id 1234, "map.dat" goes through "map.dat.tmp1234"; two
  // threads must not write the same name at once, as they would share it.
  const std::string tmp = fmt::format("{}.tmp{}", name, ::getpid());
  ::unlinkat(dir, tmp.c_str(), 0);
  {
    // O_EXCL refuses anything already at the temporary name, links included, which is why a
    // leftover is unlinked first.
    UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(Error::last_os("open").context(fmt::format("can't write {} in {}", relative, root_)));
    auto written = write_whole(fd.get(), data);
    // The mode asked for, whatever the umask left of it.
    if (written && ::fchmod(fd.get(), mode) != 0) written = fail(Error::last_os("fchmod"));
    if (!written) {
      ::unlinkat(dir, tmp.c_str(), 0);
      return fail(std::move(written).error().context(fmt::format("can't write {} in {}", relative, root_)));
    }
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    // The error is captured before unlinkat, which could overwrite errno.
    auto e = Error::last_os("rename").context(fmt::format("can't replace {} in {}", relative, root_));
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(std::move(e));
  }
  return {};
}

// Both parents are resolved before anything moves, so a refused path on either side changes
// nothing. A file already at `to` is replaced.
Result<void> ContainedFolder::rename(std::string_view from, std::string_view to) const {
  auto a = parent_of(from);
  if (!a) return fail(std::move(a).error());
  auto b = parent_of(to);
  if (!b) return fail(std::move(b).error());
  if (::renameat(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str()) != 0) {
    return fail(Error::last_os("rename").context(fmt::format("can't move {} to {} in {}", from, to, root_)));
  }
  return {};
}

Result<void> ContainedFolder::remove(std::string_view relative) const {
  auto p = parent_of(relative);
  if (!p) return fail(std::move(p).error());
  // Without AT_REMOVEDIR a folder is refused, even an empty one.
  if (::unlinkat(p->first.get(), p->second.c_str(), 0) != 0) {
    return fail(Error::last_os("unlink").context(fmt::format("can't remove {} in {}", relative, root_)));
  }
  return {};
}

Result<void> ContainedFolder::set_mtime(std::string_view relative, FileTime time) const {
  auto p = parent_of(relative);
  if (!p) return fail(std::move(p).error());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = 0;
  // The access time stays as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division rounds towards zero, but tv_nsec must lie between 0 and 999,999,999. A time 1.5 s
  // before the epoch gives -1 s and -500,000,000 ns, which becomes -2 s and 500,000,000 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    --times[1].tv_sec;
  }
  if (::utimensat(p->first.get(), p->second.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::last_os("utimensat").context(fmt::format("can't set the time of {} in {}", relative, root_)));
  }
  return {};
}

std::vector<std::string> remove_links_leaving(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  // Targets are compared in resolved form, so the root must be resolved too. When it is missing,
  // nothing is removed.
  const fs::path base = fs::canonical(root, ec);
  if (ec) return removed;
  // Compares whole components: against "/g/game", "/g/game/a" gives "a" and is inside, while
  // "/g/game2" gives "../game2" and is not. The root itself gives "." and counts as inside.
  const auto inside = [&](const fs::path& p) {
    const auto rel = p.lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
  };
  // The walk never descends through a link.
  for (auto it = fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // Where the link points, resolved through any links on the way; a
    // dangling link is judged by where its file would be made.
    std::error_code resolve;
    fs::path target = fs::read_symlink(it->path(), resolve);
    if (!resolve && target.is_relative()) target = it->path().parent_path() / target;
    if (!resolve) target = fs::weakly_canonical(target, resolve);
    // A target that can't be resolved counts as leading out, so its link is removed as well.
    if (!resolve && inside(target)) continue;
    // The paths returned start with the resolved root, which may be spelled differently from the
    // one passed in.
    if (fs::remove(it->path(), resolve)) removed.push_back(it->path().string());
  }
  return removed;
}

}  // namespace sorvel::platform

/*
 * Thin wrappers over POSIX file calls that turn a failure into an error naming the path, plus
 * whole-file reading and writing built on them. The two writers share one loop that pushes out all
 * the bytes, and differ in how the file appears: one renames a finished temporary file over the
 * target, the other insists on creating the name itself. The yes/no queries report a failed stat
 * as false, so "not there" and "can't look" are the same to their callers.
 */
#include "sorvel/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "sorvel/platform/fd.hpp"

namespace sorvel::platform {
namespace {

using quillet::base::Error;
using quillet::base::fail;
using quillet::base::Result;

// write() may take fewer bytes than offered, so the view shrinks by what was taken until it is
// empty. Empty data succeeds without a call.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written; the same bytes are offered again.
      if (errno == EINTR) continue;
      return fail(Error::last_os("write"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os("stat").context("can't read the size of " + path));
  // stat gives a folder a size too, which would mean nothing to a caller expecting file contents.
  if (S_ISDIR(st.st_mode)) return fail("{} is a folder", path);
  return static_cast<std::uint64_t>(st.st_size);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<FileTime> mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os("stat").context("can't read the time of " + path));
  return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Sets the modification time and leaves the access time as it is, through UTIME_OMIT.
Result<void> set_mtime(const std::string& path, FileTime time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder, which
  // utimensat refuses. For -0.5 s the split gives 0 s and -500,000,000 ns; borrowing one second
  // makes it -1 s and 500,000,000 ns.
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    --times[1].tv_sec;
  }
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return fail(Error::last_os("utimensat").context("can't set the time of " + path));
  }
  return {};
}

Result<void> replace_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Only EXDEV, a move between file systems, leads to the copy; other errors would not be cured by
  // it.
  if (errno != EXDEV) return fail(Error::last_os("rename").context(fmt::format("can't move {} to {}", from, to)));
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail(Error::os(ec.value(), "copy").context(fmt::format("can't copy {} to {}", from, to)));
  // `from` goes only after the copy succeeded. If this fails, `to` already holds the new contents
  // although an error is returned.
  if (::unlink(from.c_str()) != 0) return fail(Error::last_os("unlink").context("can't remove " + from));
  return {};
}

Result<void> create_parent_dirs(const std::string& path) {
  const auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part, so there is nothing to make.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(Error::os(ec.value(), "mkdir").context("can't make " + parent.string()));
  return {};
}

Result<std::uint64_t> free_bytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(Error::last_os("statvfs").context("can't read free space of " + path));
  // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for root. Widening
  // first keeps the product in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Result<void> write_file_replacing(const std::string& path, std::string_view data, unsigned mode) {
  // Being beside the target keeps both on one file system, which rename needs. The process id
  // keeps two processes writing the same path off each other's temporary file.
  const std::string tmp = fmt::format("{}.tmp{}", path, ::getpid());
  {
    // The inner block closes the descriptor before the rename below. O_TRUNC clears a leftover of
    // the same name.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return fail(Error::last_os("open").context("can't write " + tmp));
    // The mode asked for, whatever the umask left of it.
    auto written = write_all(fd.get(), data);
    if (written && ::fchmod(fd.get(), mode) != 0) written = fail(Error::last_os("fchmod"));
    if (!written) {
      ::unlink(tmp.c_str());
      return fail(std::move(written).error().context("can't write " + tmp));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error is taken before the unlink, which could overwrite errno.
    auto e = Error::last_os("rename").context("can't replace " + path);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  return {};
}

Result<void> write_new_file(const std::string& path, std::string_view data, unsigned mode) {
  // O_EXCL makes the existence check and the creation one step, so nothing can slip in between.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(Error::last_os("open").context("can't write " + path));
  // Removing the file here can't hit someone else's: the exclusive open proved that this call made
  // it.
  if (auto written = write_all(fd.get(), data); !written) {
    ::unlink(path.c_str());
    return fail(std::move(written).error().context("can't write " + path));
  }
  return {};
}

// Reads until end of file instead of trusting a size asked for beforehand, so a file that grows
// meanwhile still meets the limit.
Result<std::string> read_file(const std::string& path, std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::last_os("open").context("can't read " + path));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os("read").context("can't read " + path));
    }
    if (n == 0) return out;
    // Checked before appending, so `out` never exceeds `limit`; a file of exactly `limit` bytes is
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail("{} is larger than {} bytes", path, limit);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace sorvel::platform

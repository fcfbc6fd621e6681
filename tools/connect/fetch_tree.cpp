#include "tools/connect/fetch_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "quillet/platform/linux/process/unique_fd.hpp"

namespace quillet::tools::connect {
namespace {

using proto::FileError;
using proto::FilePath;
using platform::UniqueFd;

constexpr std::size_t kReadSize = 1'048'576;
constexpr int kCopiers = 4;

FetchError local_error(int err) {
  switch (err) {
    case ENAMETOOLONG: return {FileError::Invalid, err};
    case EACCES:
    case EPERM: return {FileError::Denied, err};
    default: return {FileError::Io, err};
  }
}

// The folder at the first `count` names of `path` below `root`, each opened
// relative to the last without following a link; made when `make`.
std::expected<UniqueFd, int> open_folder(int root, const FilePath& path, std::size_t count, bool make) {
  UniqueFd at(::dup(root));
  if (!at.valid()) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = path[i].c_str();
    if (make && ::mkdirat(at.get(), name, 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
    UniqueFd next(::openat(at.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return std::unexpected(errno);
    at = std::move(next);
  }
  return at;
}

// Where a file's bytes go until it is whole: an unnamed file in its folder
// where the file system has them, else the file under its own name, made
// here and removed again when the copy fails.
struct PartFile {
  UniqueFd fd;
  bool named = false;
};

std::expected<PartFile, int> open_part(int parent, const std::string& name) {
  // The name is claimed only at the end; a name already taken fails first.
  struct stat there {};
  if (::fstatat(parent, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(EEXIST);
  UniqueFd unnamed(::openat(parent, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644));
  if (unnamed.valid()) return PartFile{std::move(unnamed), false};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(errno);
  UniqueFd named(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!named.valid()) return std::unexpected(errno);
  return PartFile{std::move(named), true};
}

// Gives the whole file its name, never replacing what is there.
std::expected<void, int> name_part(int parent, const std::string& name, const PartFile& part) {
  if (part.named) return {};
  const std::string self = "/proc/self/fd/" + std::to_string(part.fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return std::unexpected(errno);
  return {};
}

void drop_part(int parent, const std::string& name, const PartFile& part) {
  if (part.named) ::unlinkat(parent, name.c_str(), 0);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void plan_item(FetchPlan& plan, const proto::FileEntry& item, const link::files::Entries& listed) {
  const auto planned = [&plan](proto::FileEntry entry) {
    const std::string name = entry.path.empty() ? std::string() : entry.path.back();
    if (entry.error) {
      plan.failed.emplace_back(name, *entry.error);
    } else if (entry.kind == proto::FileKind::Dir) {
      plan.folders.push_back(std::move(entry.path));
    } else if (entry.kind == proto::FileKind::File) {
      plan.files.push_back(std::move(entry));
    } else {
      // A link (never followed) or a kind unknown here.
      plan.failed.emplace_back(name, FileError::Invalid);
    }
  };
  planned(item);
  if (item.kind != proto::FileKind::Dir || item.error) return;
  for (const auto& entry : listed) {
    proto::FileEntry full = entry;
    full.path = item.path;
    full.path.insert(full.path.end(), entry.path.begin(), entry.path.end());
    planned(std::move(full));
  }
}

FetchTotals copy_plan(int root, const FetchPlan& plan, link::files::PeerFiles& peer,
                      const std::function<void(const std::string& name, FetchError)>& failed) {
  // A folder that can't be made fails once; what is inside it goes with it.
  std::set<FilePath> lost;
  std::uint64_t failures = 0;  // guarded by `report` once the copiers run
  for (const auto& [name, error] : plan.failed) {
    failed(name, FetchError{error});
    ++failures;
  }
  const auto under_lost = [&](const FilePath& path) {
    for (std::size_t n = 1; n < path.size(); ++n) {
      if (lost.contains(FilePath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n)))) return true;
    }
    return false;
  };
  for (const auto& folder : plan.folders) {
    if (under_lost(folder)) {
      lost.insert(folder);
      continue;
    }
    auto made = open_folder(root, folder, folder.size(), true);
    if (!made) {
      lost.insert(folder);
      failed(folder.back(), local_error(made.error()));
      ++failures;
    }
  }

  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> files{0}, bytes{0};
  std::mutex report;
  const auto fail = [&](const std::string& name, FetchError e) {
    std::lock_guard lock(report);
    failed(name, e);
    ++failures;
  };
  auto copier = [&] {
    Bytes buffer(kReadSize);
    for (std::size_t i = next++; i < plan.files.size(); i = next++) {
      const auto& file = plan.files[i];
      if (under_lost(file.path)) continue;
      auto parent = open_folder(root, file.path, file.path.size() - 1, false);
      if (!parent) {
        fail(file.path.back(), local_error(parent.error()));
        continue;
      }
      const std::string& name = file.path.back();
      auto out = open_part(parent->get(), name);
      if (!out) {
        fail(name, local_error(out.error()));
        continue;
      }
      auto in = peer.open(file.path, file.size, file.mtime);
      std::uint64_t copied = 0;
      std::optional<FetchError> error;
      for (;;) {
        auto got = in->read(buffer);
        if (!got) {
          error = FetchError{got.error()};
          fail(name, *error);
          break;
        }
        if (*got == 0) break;
        if (!write_all(out->fd.get(), std::span(buffer).first(*got))) {
          error = local_error(errno);
          fail(name, *error);
          break;
        }
        copied += *got;
      }
      if (!error && copied != file.size) {
        // Ended before its size: the peer's file changed since its listing.
        error = FetchError{FileError::Changed};
        fail(name, *error);
      }
      if (!error) {
        if (auto named = name_part(parent->get(), name, *out); !named) {
          error = local_error(named.error());
          fail(name, *error);
        }
      }
      if (error) {
        drop_part(parent->get(), name, *out);
        continue;
      }
      bytes += copied;
      ++files;
    }
  };
  std::vector<std::thread> copiers;
  for (int i = 0; i < kCopiers; ++i) copiers.emplace_back(copier);
  for (auto& t : copiers) t.join();
  return FetchTotals{files, bytes, failures};
}

}  // namespace quillet::tools::connect

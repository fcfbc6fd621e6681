// The files this computer's user copied, as an offer's source: the copied
// top-level items (the roots), below which the peer may list folders and
// read regular files, and nothing else.
//
// A path inside the set is a list of names, never text with separators.
// It is followed folder by folder, each opened relative to the one before
// without following links, so a link (or a folder swapped for one while we
// look) never leads out of a root. Every operation blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/base/asio.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/link/files/offer_source.hpp"

namespace quillet::link::files {

struct CopiedRoot {
  std::string name;        // valid UTF-8, a valid file name, unique in the set
  std::string local_path;  // resolved, absolute
  proto::FileEntry entry;  // path [name], no target
};

class CopiedSet final : public OfferSource {
 public:
  // The roots of `paths`, in order; paths that can't be resolved or read,
  // or whose name is unusable or taken, are left out.
  [[nodiscard]] static std::shared_ptr<CopiedSet> from_paths(const std::vector<std::string>& paths);

  [[nodiscard]] const std::vector<CopiedRoot>& roots() const { return roots_; }

  [[nodiscard]] std::vector<proto::FileEntry> entries() override;
  [[nodiscard]] FileResult<std::vector<proto::FileEntry>> list(const proto::FilePath& path) override;
  [[nodiscard]] FileResult<OpenedFile> open(const proto::FilePath& path, std::uint64_t offset) override;

 private:
  explicit CopiedSet(std::vector<CopiedRoot> roots) : roots_(std::move(roots)) {}
  std::vector<CopiedRoot> roots_;
};

// The folder holding a path's last name, opened through the set (not
// followed through links), and that name; for a root, the root's parent
// folder and its own name. Owns the descriptor.
class ResolvedPath {
 public:
  ResolvedPath(int dir, std::string name, std::string local_path)
      : dir_(dir), name_(std::move(name)), local_path_(std::move(local_path)) {}
  ResolvedPath(ResolvedPath&& other) noexcept
      : dir_(std::exchange(other.dir_, -1)), name_(std::move(other.name_)), local_path_(std::move(other.local_path_)) {}
  ResolvedPath& operator=(ResolvedPath&&) = delete;
  ~ResolvedPath();

  [[nodiscard]] int dir() const { return dir_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  // The local path the names lead to, for logs and tests.
  [[nodiscard]] const std::string& local_path() const { return local_path_; }

 private:
  int dir_;
  std::string name_;
  std::string local_path_;
};

[[nodiscard]] FileResult<ResolvedPath> resolve_local_path(const CopiedSet& set, const proto::FilePath& path);
// The entries of one folder, sorted by name as bytes; entries that can't be
// read or named are left out.
[[nodiscard]] FileResult<std::vector<proto::FileEntry>> walk_local_dir(const CopiedSet& set,
                                                                      const proto::FilePath& path);
[[nodiscard]] FileResult<OpenedFile> open_local_regular_file(const CopiedSet& set, const proto::FilePath& path,
                                                             std::uint64_t offset);

// Offers the copied `paths` as a set built on the record's blocking
// executor; nothing when none of them qualifies.
[[nodiscard]] base::Awaitable<void> offer_copied_files(std::shared_ptr<Files> files, std::vector<std::string> paths);

// Milliseconds since 1970 of a file time; none before 1970.
[[nodiscard]] std::optional<std::uint64_t> mtime_ms(std::int64_t seconds, std::int64_t nanoseconds);
// A failed system call's errno as the peer sees it.
[[nodiscard]] proto::FileError file_error_from_errno(int error);

}  // namespace quillet::link::files

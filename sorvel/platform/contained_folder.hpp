// Files of a folder (the game folder) opened, made and replaced without
// following a symbolic link out of it: a link planted inside the folder, or
// one component of a server's path that is a link, never lets a write land
// elsewhere. Links that stay inside the folder are followed.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/base/error.hpp"
#include "sorvel/platform/fd.hpp"
#include "sorvel/platform/files.hpp"

namespace sorvel::platform {

class ContainedFolder {
 public:
  // Opens `root` (made when missing and `create` is set).
  [[nodiscard]] static quillet::base::Result<ContainedFolder> open(const std::string& root, bool create = false);

  [[nodiscard]] const std::string& root() const { return root_; }

  // Opens `relative` ('/'-separated) below the root. The last component is
  // never followed when it is a link that leaves the folder.
  [[nodiscard]] quillet::base::Result<UniqueFd> open_file(std::string_view relative, int flags,
                                                          unsigned mode = 0644) const;
  // What is at `relative`, through links that stay inside; a link that
  // leaves the folder is an error, as if nothing were there.
  [[nodiscard]] quillet::base::Result<struct stat> stat(std::string_view relative) const;
  // Makes every missing folder above `relative`.
  [[nodiscard]] quillet::base::Result<void> create_parent_dirs(std::string_view relative) const;
  // Makes sure `relative` can be written before its bytes are fetched: its
  // folders made, no folder at its name, and a file can be made beside it.
  [[nodiscard]] quillet::base::Result<void> prepare_write(std::string_view relative) const;
  // Writes `data` to a temporary beside `relative` and renames it over the
  // name: a link at that name is replaced, not written through.
  [[nodiscard]] quillet::base::Result<void> write_file_replacing(std::string_view relative, std::string_view data,
                                                                 unsigned mode = 0644) const;
  // Renames `from` onto `to`, both below the root.
  [[nodiscard]] quillet::base::Result<void> rename(std::string_view from, std::string_view to) const;
  // Removes the file (or the link itself) at `relative`.
  [[nodiscard]] quillet::base::Result<void> remove(std::string_view relative) const;
  // Sets the modification time of `relative`, never of what a link names.
  [[nodiscard]] quillet::base::Result<void> set_mtime(std::string_view relative, FileTime time) const;

 private:
  ContainedFolder(std::string root, UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}
  // The folder that holds `relative` and the name within it.
  [[nodiscard]] quillet::base::Result<std::pair<UniqueFd, std::string>> parent_of(std::string_view relative) const;
  [[nodiscard]] quillet::base::Result<UniqueFd> open_beneath(std::string_view relative, int flags,
                                                             unsigned mode) const;

  std::string root_;
  UniqueFd fd_;
};

// Removes every symbolic link below `root` that leads out of it (or
// nowhere), the links only, and returns their paths: a program that
// unpacks into the folder and follows links can then write nowhere else.
[[nodiscard]] std::vector<std::string> remove_links_leaving(const std::string& root);

namespace detail {
// Off: every component is opened with O_NOFOLLOW instead of through
// openat2, as on kernels without it (tests run both ways).
void use_openat2(bool on);
}  // namespace detail

}  // namespace sorvel::platform

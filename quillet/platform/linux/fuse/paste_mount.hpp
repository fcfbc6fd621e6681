// A read-only folder served from this process through FUSE: the kernel asks,
// a tree of ours answers. Nothing in it can be written or created.
//
// The mount is "<folder>/pasted-<pid>", mounted ro,nosuid,nodev with the
// kernel checking permissions and no other user let in. Requests are served
// by 8 threads; one file's reads come one after another (no asynchronous
// reads), and a read that blocks is ended by the kernel's interrupt (a
// program's Ctrl-C).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::platform::fuse {

// A value, or the errno the kernel gets.
template <class T>
using Errno = std::expected<T, int>;

// The inode of the folder itself.
inline constexpr std::uint64_t kRootInode = 1;

struct Node {
  std::uint64_t inode = 0;
  struct stat attr {};
};
struct DirEntry {
  std::string name;
  Node node;
};

// What the mount serves. Every call may come on any of the serving threads
// at once; reads block while their bytes come.
class ReadOnlyTree {
 public:
  virtual ~ReadOnlyTree() = default;
  [[nodiscard]] virtual Errno<Node> lookup(std::uint64_t parent, std::string_view name) = 0;
  [[nodiscard]] virtual Errno<Node> attributes(std::uint64_t inode) = 0;
  [[nodiscard]] virtual Errno<std::vector<DirEntry>> list(std::uint64_t inode) = 0;
  // A handle on the file for reading.
  [[nodiscard]] virtual Errno<std::uint64_t> open(std::uint64_t inode) = 0;
  // The bytes at `offset`, the buffer filled unless the file ends first.
  // Reads of one handle are one at a time; `interrupted` turns true when the
  // kernel gives up on this read, and interrupt() is called then too.
  [[nodiscard]] virtual Errno<std::size_t> read(std::uint64_t handle, std::uint64_t offset,
                                                std::span<std::uint8_t> buffer,
                                                const std::atomic<bool>& interrupted) = 0;
  virtual void interrupt(std::uint64_t handle) = 0;
  virtual void release(std::uint64_t handle) = 0;
  // The mount is going: every call under way or to come fails at once.
  virtual void close() = 0;
};

struct MountSettings {
  std::filesystem::path folder;  // the mount point is made in it
  std::filesystem::path device = "/dev/fuse";
  unsigned threads = 8;
};

class PasteMount {
 public:
  // Clears what crashed copies left in the folder, then mounts.
  [[nodiscard]] static base::Result<std::unique_ptr<PasteMount>> mount(std::shared_ptr<ReadOnlyTree> tree,
                                                                       MountSettings settings);
  // Closes the tree, unmounts and ends the serving threads, then cuts the
  // connection: a program still holding a file open gets an error for each
  // use of it, and none of this waits for that program.
  ~PasteMount();
  PasteMount(const PasteMount&) = delete;
  PasteMount& operator=(const PasteMount&) = delete;

  [[nodiscard]] const std::filesystem::path& point() const;

  struct State;

 private:
  explicit PasteMount(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The mount point this process uses in `folder`.
[[nodiscard]] std::filesystem::path mount_point(const std::filesystem::path& folder);
// Unmounts and removes the "pasted-<pid>" folders of processes that are gone.
void clear_stale_mounts(const std::filesystem::path& folder);
// Whether `path` is a mount point of this process's mount namespace.
[[nodiscard]] bool is_mounted(const std::filesystem::path& path);

}  // namespace quillet::platform::fuse

// The tray's end of the clipboard-files pipe. When the host runs in the
// service's agent, the user's tray does the user's clipboard file work for it:
// it reads which files are copied and serves them to the host (list, open,
// read), puts the controller's files on the user's clipboard in this
// process's own FUSE folder, and reads them through the host when the user
// pastes them.
//
// One connection at a time; while there is none the tray tries again every
// second, without end and without a log line. Everything a connection holds
// (its channel, copied sets and open files) goes with it; the next one starts
// afresh, and files placed before it keep the old channel, whose requests
// then fail at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "quillet/app/clipboard/clip_channel.hpp"
#include "quillet/app/clipboard/clip_files.hpp"
#include "quillet/app/clipboard/clipboard_facility.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/link/files/peer_files.hpp"
#include "quillet/platform/linux/process/unique_fd.hpp"

namespace quillet::service {

struct ClipPipeClient {
  std::filesystem::path path;  // the host's "clip-<session>.sock"
  // Connects and checks the socket's owner.
  std::function<base::Result<platform::UniqueFd>(const std::filesystem::path&)> connect;
  // Read for "readCopied", on `files`.
  std::shared_ptr<clipboard::ClipboardFacility> facility;
  // This process's clipboard files thread: places and withdraws.
  std::function<void(clipboard::FilesItem)> post_files;
  // Where the host's requests are served: each may wait on a disk or on
  // the clipboard's owner.
  base::Executor files;
  base::Clock* clock = &base::system_clock();
};

// The process's own: its X clipboard, clipboard files thread and files pool.
[[nodiscard]] ClipPipeClient process_clip_pipe_client(std::filesystem::path path);

// Runs until its task is cancelled.
[[nodiscard]] base::Awaitable<void> run_clip_pipe_client(ClipPipeClient client);

// The controller's files of one "place", read through the host.
class TrayPeerFiles final : public link::files::PeerFiles {
 public:
  TrayPeerFiles(link::files::Entries items, std::shared_ptr<clipboard::ClipChannel> channel, std::uint64_t key)
      : items_(std::move(items)), channel_(std::move(channel)), key_(key) {}

  [[nodiscard]] link::files::Entries entries() const override { return items_; }
  // Blocks for the host's answer; closed when there is none.
  [[nodiscard]] link::files::FileResult<link::files::Entries> list(const proto::FilePath& path,
                                                                   bool recursive) override;
  // Asks nothing of the host yet.
  [[nodiscard]] std::unique_ptr<link::files::PeerFile> open(const proto::FilePath& path, std::uint64_t size,
                                                            std::optional<std::uint64_t> mtime) override;
  // "ready": the files are on the clipboard, or couldn't be put there.
  void ready() override;
  [[nodiscard]] std::uint64_t key() const override { return key_; }
  // Its waiting list and reads, and every later one, give up at once.
  void close() override { closed_.request_stop(); }

 private:
  const link::files::Entries items_;
  const std::shared_ptr<clipboard::ClipChannel> channel_;
  const std::uint64_t key_;
  std::stop_source closed_;
};

// One pasted file, read through the host at most 1 MiB per request. Its
// number is drawn from the channel when it is made; dropping it tells the
// host ("remoteClose").
class TrayRemoteFile final : public link::files::PeerFile {
 public:
  TrayRemoteFile(std::shared_ptr<clipboard::ClipChannel> channel, std::uint64_t key, proto::FilePath path,
                 std::uint64_t size, std::optional<std::uint64_t> mtime, std::stop_token closed = {});
  ~TrayRemoteFile() override;
  TrayRemoteFile(const TrayRemoteFile&) = delete;
  TrayRemoteFile& operator=(const TrayRemoteFile&) = delete;

  // At or past the listed size, 0 without asking. A "data" carrying an
  // error gives that error and none of its bytes.
  [[nodiscard]] link::files::FileResult<std::size_t> read(std::span<std::uint8_t> buffer) override;
  void seek(std::uint64_t position) override;
  [[nodiscard]] std::uint64_t position() const override;
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  [[nodiscard]] std::string name() const override;
  // The waiting read gives up its answer at once and fails with closed;
  // the answer, if it still comes, is dropped.
  void interrupt() override;

  [[nodiscard]] std::uint64_t file() const { return file_; }

 private:
  const std::shared_ptr<clipboard::ClipChannel> channel_;
  const std::uint64_t key_;
  const proto::FilePath path_;
  const std::uint64_t size_;
  const std::optional<std::uint64_t> mtime_;
  const std::uint64_t file_;
  const std::stop_token closed_;  // its offer's

  mutable std::mutex mutex_;  // one call at a time
  std::uint64_t pos_ = 0;     // guarded by mutex_

  std::mutex waiting_mutex_;                // reached by interrupt() without mutex_
  std::optional<std::stop_source> waiting_;  // guarded by waiting_mutex_; while a read waits
};

}  // namespace quillet::service

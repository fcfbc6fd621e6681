// The update worker: a thread of its own that follows the application's
// requests and its timer through UpdateCore, reads the release list and
// downloads releases over libcurl, and replaces the program file. It is
// attached only when a release list is named.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quillet/app/shell/shared_status.hpp"
#include "quillet/app/update/update_core.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::update {

// HTTPS, or plain HTTP to this machine's loopback (a test's server).
[[nodiscard]] bool allowed_address(std::string_view address);

struct Transfer {
  struct Limits {
    long stall_seconds = 30;  // without a byte, the transfer fails
  };
  std::function<bool()> stopped;  // ends the transfer early when true
  // The body's bytes as they come; false stops the transfer.
  std::function<bool(std::string_view)> write;
  Limits limits;
};

// GET `address`, following redirects only to HTTPS or the same loopback
// address; 15 s to connect, 30 s without progress. A status other than 2xx
// is an error.
[[nodiscard]] base::Result<void> fetch(const std::string& address, const Transfer& transfer);

// Reads and checks the release list.
[[nodiscard]] base::Result<std::vector<UpdateRelease>> fetch_feed(const std::string& address,
                                                                  const std::function<bool()>& stopped);

// Downloads `release` beside `program`, checks its size and SHA-256, and
// renames it over `program`; none when it is in place. `progress` gets the
// bytes received so far, at most 4 times a second.
[[nodiscard]] std::optional<shell::UpdateProblem> install_release(
    const UpdateRelease& release, const std::filesystem::path& program, base::Clock& clock,
    const std::function<void(std::uint64_t)>& progress, const std::function<bool()>& stopped,
    Transfer::Limits limits = {});

struct UpdateWorkerOptions {
  std::string feed;
  std::filesystem::path program;  // the file an update replaces
  base::Clock* clock = &base::system_clock();
  // Called once the new program file is in place: the application restarts
  // into it.
  std::function<void()> restart;
};

class UpdateWorker {
 public:
  // Marks the status `enabled` and runs until destroyed.
  UpdateWorker(shell::SharedStatus status, base::Receiver<UpdateRequest> requests, UpdateWorkerOptions options);
  // Ends a transfer under way and joins the thread.
  ~UpdateWorker();
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

 private:
  void run();
  void apply(UpdateStep step);
  [[nodiscard]] UpdateView view() const;

  shell::SharedStatus status_;
  base::Receiver<UpdateRequest> requests_;
  UpdateWorkerOptions options_;
  UpdateCore core_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The application's end of a worker for `feed`, and the worker; none
// without a feed.
struct AttachedWorker {
  shell::UpdateWorkerLink link;
  std::unique_ptr<UpdateWorker> worker;
};
[[nodiscard]] std::optional<AttachedWorker> attach_update_worker(shell::SharedStatus status, UpdateWorkerOptions options);

}  // namespace quillet::update

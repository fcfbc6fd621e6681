// The program's own requests to a console page: the listings and reads that
// the host asks of files the page offered. Each request gets a number, goes
// to the page as a message and parks its (blocking) caller until the page's
// answer comes, by number, from the bridge or the dispatcher.
//
// One per console connection, shared with the file sources made on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/link/console/messages.hpp"
#include "quillet/link/console/sink.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/file_msg.hpp"

namespace quillet::link::console {

// How long a request waits for the page.
inline constexpr base::Duration kRequestWait = std::chrono::seconds(60);

// What the page answered.
struct ConsoleAnswer {
  // A fileListed call: the entries, unless the error is set.
  struct Listed {
    std::vector<proto::FileEntry> entries;
    std::optional<proto::FileError> error;
  };
  // A file answer frame: the bytes, or the error.
  struct Data {
    std::variant<Bytes, proto::FileError> answer;
  };
  std::variant<Listed, Data> value;
};

class ConsoleRequests {
 public:
  ConsoleRequests(base::Executor ex, ConsoleSink sink, base::Clock& clock)
      : ex_(std::move(ex)), sink_(std::move(sink)), clock_(clock) {}
  ConsoleRequests(const ConsoleRequests&) = delete;
  ConsoleRequests& operator=(const ConsoleRequests&) = delete;

  // Sends the message that `make` writes for the request's number and
  // blocks until the answer; nothing when the message couldn't be queued,
  // no answer came within kRequestWait, or the requests were closed. Call on
  // a blocking thread only.
  [[nodiscard]] std::optional<ConsoleAnswer> ask(const std::function<ConsoleMessage(std::uint32_t req)>& make);
  // Hands the answer to the request waiting under `req`; dropped when none
  // waits. Never blocks.
  void complete(std::uint32_t req, ConsoleAnswer answer);
  // A file answer frame's part (the bytes are copied out of the frame).
  void complete(std::uint32_t req, const std::variant<ByteView, proto::FileError>& frame);
  // The connection ended: waiting requests end now and new ones fail at once.
  void close();

  [[nodiscard]] std::size_t waiting() const;

 private:
  // The sender under `req`, out of the table; freed outside the lock.
  std::optional<base::Sender<ConsoleAnswer>> take(std::uint32_t req);

  const base::Executor ex_;
  ConsoleSink sink_;
  base::Clock& clock_;
  std::atomic<std::uint32_t> next_{1};
  mutable std::mutex mutex_;
  std::map<std::uint32_t, base::Sender<ConsoleAnswer>> pending_;  // guarded by mutex_
  bool closed_ = false;                                           // guarded by mutex_
};

}  // namespace quillet::link::console

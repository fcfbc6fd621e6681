// Reading one file of the peer's offer by ranges over File lanes.
//
// A range asks the peer for the bytes from the read position on and grants
// a window of 2 MiB ahead of what was handed out, topped up whenever at most
// 1 MiB of it is left; the peer never sends past it. Sequential reads reuse
// one range for the whole file; a seek costs a Cancel and a new range. A
// range that the peer answers busy or closed is started again at the same
// position after 300, 600 and 900 ms. At most four ranges of one session
// run at once; a fifth reader waits for a place. A range that hears nothing
// at all, neither its lane nor the peer's refusal, within kFirstWordWait of
// asking fails with closed and is not started again: its lane may have
// been refused on the way, and no word of it would ever come. Once its lane
// has arrived the range waits for its frames however slowly they come: the
// lane may trickle, and the peer's source may take its own time (a console
// page is given a minute for each read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quillet/base/asio.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/link/files/offer_source.hpp"
#include "quillet/proto/file_msg.hpp"

namespace quillet::link::files {

class Files;

// The window granted ahead of what was handed out, and what may be left of
// it before it is topped up.
inline constexpr std::uint64_t kFetchWindow = 2'097'152;
inline constexpr std::uint64_t kWindowTopUp = 1'048'575;
// How long a range waits for its first word from the peer, its lane or its
// refusal: as long as our File-lane reader gives a lane to name its fetch.
inline constexpr base::Duration kFirstWordWait = std::chrono::seconds(30);

// Who tells the user of a read that failed: the session, as a console
// event of its own, or the reader, which can then tell it in order with
// what else it reports (a copy that says when it is done).
enum class FailuresToldBy { session, reader };

// One file of the peer's offer, read from position 0. Used by one caller at
// a time; dropping it ends its transfer.
class Fetch {
 public:
  Fetch(std::shared_ptr<Files> files, std::uint32_t clip, proto::FilePath path, std::uint64_t size,
        std::optional<std::uint64_t> mtime, FailuresToldBy told_by = FailuresToldBy::session);
  Fetch(Fetch&&) noexcept;
  Fetch& operator=(Fetch&&) noexcept;
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;
  // Cancels the running range, if any.
  ~Fetch();

  // Copies the next bytes into `buffer`: at most its length and at most what
  // is left of the frame at hand; 0 at the end of the file or for an empty
  // buffer. A failed read leaves the handle usable: the next read starts a
  // new range. Once the peer has answered (its lane arrived), no time-out of
  // its own: it ends with data, the peer's refusal, a cancel or the session's
  // end.
  [[nodiscard]] base::Awaitable<FileResult<std::size_t>> read(std::span<std::uint8_t> buffer);
  // Ends the running range; the peer is told unless it sent everything.
  void cancel();
  // The next read starts here (at most the size); a running range is
  // cancelled by that read when it no longer fits.
  void seek(std::uint64_t position);

  [[nodiscard]] std::uint64_t position() const { return position_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] std::optional<std::uint64_t> mtime() const { return mtime_; }
  [[nodiscard]] std::uint32_t clip() const { return clip_; }
  [[nodiscard]] const proto::FilePath& path() const { return path_; }
  // The path's last name; empty for an empty path.
  [[nodiscard]] std::string name() const;
  [[nodiscard]] const std::shared_ptr<Files>& files() const { return files_; }

 private:
  struct Range;
  [[nodiscard]] base::Awaitable<FileResult<void>> start_range();
  [[nodiscard]] base::Awaitable<FileResult<std::size_t>> read_range(std::span<std::uint8_t> buffer);

  std::shared_ptr<Files> files_;
  std::uint32_t clip_ = 0;
  proto::FilePath path_;
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> mtime_;
  std::uint64_t position_ = 0;
  std::uint8_t retries_ = 0;
  std::unique_ptr<Range> range_;
  bool unanswered_ = false;  // the last range heard nothing from the peer
  FailuresToldBy told_by_ = FailuresToldBy::session;
};

}  // namespace quillet::link::files

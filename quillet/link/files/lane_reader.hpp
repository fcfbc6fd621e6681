// The File lanes a session accepts: each names a fetch of ours, whose
// frames are opened and handed to that fetch's reader.
//
// A lane gives its fetch id within 30 s; its frames are at most 262,168
// bytes, in counter order, and never bring more than the range expects.
// A lane that breaks any of this, or whose id is unknown or taken, or whose
// reader has gone, is stopped with 16. The serving side's reset codes
// reach the reader as io (17), tooLarge (32) or closed (others).
#pragma once

#include <memory>

#include "quillet/base/asio.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/link/lanes/incoming_lane.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::files {

inline constexpr base::Duration kFetchIdWait = std::chrono::seconds(30);
// A frame's buffer starts at this and doubles up to the frame's length.
inline constexpr std::size_t kFrameBufferStart = 65'536;

// Reads each File lane from `lanes` in a task of its own until the channel
// closes; the lanes still being read then stop with it.
[[nodiscard]] base::Awaitable<void> file_lane_task(std::shared_ptr<Files> files,
                                                   base::Receiver<lanes::IncomingLane> lanes);

// What a File lane is read through: a QUIC stream, or bytes in memory.
class FileLaneStream {
 public:
  virtual ~FileLaneStream() = default;
  // At least one byte; 0 at the end. A reset by the sender is an error
  // carrying quic::StreamReset.
  [[nodiscard]] virtual base::Awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> out) = 0;
  // We read no more: the sender is told with `code`.
  virtual void stop(std::uint64_t code) = 0;
};

// One File lane, after its header.
[[nodiscard]] base::Awaitable<void> receive_file_frames(std::shared_ptr<Files> files, quic::RecvStream stream);
[[nodiscard]] base::Awaitable<void> receive_file_frames(std::shared_ptr<Files> files, FileLaneStream& stream);

}  // namespace quillet::link::files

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

// One File lane, after its header.
[[nodiscard]] base::Awaitable<void> receive_file_frames(std::shared_ptr<Files> files, quic::RecvStream stream);

}  // namespace quillet::link::files

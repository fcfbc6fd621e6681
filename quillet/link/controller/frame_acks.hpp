// The page's answers about video frames, applied to a session: an
// acknowledgement hands the frame's arrival time to the host's rate control
// and forgets it with every older frame; a keyframe request names the
// stream's newest frame.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "quillet/link/controller/record.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::controller {

// The arrival time of frame `seq` of `stream`; that frame and every older
// one (by wrapping 32-bit difference) leave the table. None when the stream
// is beyond the table or the frame isn't in it.
[[nodiscard]] std::optional<std::uint64_t> take_arrival(AckTable& table, std::uint8_t stream, std::uint32_t seq);

// NoSession for an unknown sid; an unknown frame is logged and changes
// nothing, which is success too.
[[nodiscard]] std::expected<void, proto::Problem> on_ack(const ControllerShared& shared, std::uint32_t sid,
                                                         std::uint8_t stream, std::uint32_t seq);

// Queues a keyframe request for `stream` naming its newest frame; a stream
// beyond the four queues nothing.
[[nodiscard]] std::expected<void, proto::Problem> request_keyframe(const SessionEntry& entry, std::uint8_t stream);

}  // namespace quillet::link::controller

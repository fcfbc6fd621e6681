// quillet-connect's answers to the host for what it decoded, as the console
// gives them: an acknowledgement carries the frame's arrival time from the
// session's frame table, and a keyframe request names the stream's newest
// frame.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "quillet/link/controller/record.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::tools::connect {

// The arrival time of frame `seq` of `stream`; that frame and every older
// one (by wrapping 32-bit difference) leave the table. None when the
// stream is beyond the table or the frame isn't in it.
[[nodiscard]] std::optional<std::uint64_t> take_arrival(link::controller::AckTable& table, std::uint8_t stream,
                                                        std::uint32_t seq);

// Acknowledges a decoded frame to the host through the session's ack slots;
// false (and nothing sent) for a frame the table doesn't hold.
bool acknowledge_frame(const link::controller::SessionEntry& entry, std::uint8_t stream, std::uint32_t seq);

// Queues a keyframe request for `stream` naming its newest frame.
[[nodiscard]] std::expected<void, proto::Problem> request_keyframe(const link::controller::SessionEntry& entry,
                                                                   std::uint8_t stream);

}  // namespace quillet::tools::connect

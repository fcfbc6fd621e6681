/*
 * Applies acknowledgements and keyframe requests to a session's table of frames per stream. For an
 * acknowledgement, on_ack finds the session, take_arrival removes the entry under the table's
 * mutex, and the arrival time goes to the ack slots after the lock is released. request_keyframe
 * reads the same table under that mutex, then pushes to the command queue unlocked.
 */
#include "quillet/link/controller/frame_acks.hpp"

#include <mutex>

#include "quillet/base/log.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/paths/ack_slots.hpp"

namespace quillet::link::controller {
namespace {

const base::log::Target kAckLog{"quillet_link::controller"};

}  // namespace

std::optional<std::uint64_t> take_arrival(AckTable& table, std::uint8_t stream, std::uint32_t seq) {
  if (stream >= table.streams.size()) return std::nullopt;
  std::lock_guard lock(table.mutex);
  auto& unacked = table.streams[stream].unacked;
  std::optional<std::uint64_t> arrived;
  for (const auto& [s, t] : unacked) {
    if (s == seq) arrived = t;
  }
  // Returning before the erase means a repeated or stale seq leaves the newer frames in place.
  if (!arrived) return std::nullopt;
  // The signed difference keeps the order across wraparound: for seq 2, frame 0xFFFFFFFF gives -3
  // and goes, while frame 5 gives 3 and stays.
  std::erase_if(unacked, [seq](const auto& frame) { return static_cast<std::int32_t>(frame.first - seq) <= 0; });
  return arrived;
}

std::expected<void, proto::Problem> on_ack(const ControllerShared& shared, std::uint32_t sid, std::uint8_t stream,
                                           std::uint32_t seq) {
  const auto entry = shared.find_session(sid);
  if (!entry) return std::unexpected(proto::Problem::of(proto::Problem::Kind::NoSession));
  const auto arrived = take_arrival(*entry->acks, stream, seq);
  if (!arrived) {
    QLOG_DEBUG_F(kAckLog,
                 (base::log::Fields{base::log::field("sid", sid), base::log::field("stream", stream),
                                    base::log::field("seq", seq)}),
                 "ignoring an acknowledgement for an unknown frame");
    return {};
  }
  entry->ack_slots->send_frame_ack(stream, seq, *arrived);
  return {};
}

std::expected<void, proto::Problem> request_keyframe(const SessionEntry& entry, std::uint8_t stream) {
  std::uint32_t after = 0;
  {
    std::lock_guard lock(entry.acks->mutex);
    if (stream >= entry.acks->streams.size()) return {};
    after = entry.acks->streams[stream].last_seq;
  }
  return entry.commands->push(proto::ControllerMsg{proto::ControllerMsg::RequestKeyframe{after, stream}});
}

}  // namespace quillet::link::controller

/*
 * Sends acknowledgements and keyframe requests to the session, or parks them by stream while no
 * session is attached. A packet enters through acknowledge and goes on to answer, which either
 * passes the reply to the controller or merges it into waiting_. Once attach has set the session,
 * it runs the parked replies through answer again.
 */
#include "tools/connect/video_replies.hpp"

#include <utility>

#include "quillet/base/log.hpp"
#include "quillet/link/controller/frame_acks.hpp"

namespace quillet::tools::connect {
namespace {

const base::log::Target kLog{"quillet_connect::decode"};

}  // namespace

std::optional<proto::VideoHeader> VideoReplies::acknowledge(ByteView packet) {
  auto header = proto::read_video_header(packet);
  // The stream number comes from the packet and indexes waiting_, so a header with 4 or more is
  // returned but not answered.
  if (header && header->stream < waiting_.size()) answer(header->stream, header->seq, false);
  return header;
}

void VideoReplies::answer(std::uint8_t stream, std::optional<std::uint32_t> ack, bool keyframe) {
  std::optional<link::controller::SessionEntry> entry;
  if (shared_) entry = shared_->find_session(sid_);
  if (!entry) {
    if (shared_) return;  // the session is gone
    Waiting& w = waiting_[stream];
    if (ack) w.ack = ack;
    w.keyframe = w.keyframe || keyframe;
    return;
  }
  if (ack) (void)link::controller::on_ack(*shared_, sid_, stream, *ack);
  if (keyframe) {
    if (auto pushed = link::controller::request_keyframe(*entry, stream); !pushed) {
      QLOG_WARN(kLog, "can't ask for a keyframe of stream {}: {}", stream, pushed.error().to_error());
    } else {
      QLOG_INFO(kLog, "asked for a keyframe of stream {}", stream);
    }
  }
}

void VideoReplies::attach(std::shared_ptr<link::controller::ControllerShared> shared, std::uint32_t sid) {
  shared_ = std::move(shared);
  sid_ = sid;
  for (std::uint8_t i = 0; i < waiting_.size(); ++i) {
    // Emptied before it is answered, so that a later attach can't send the same reply twice.
    const Waiting w = std::exchange(waiting_[i], {});
    if (w.ack || w.keyframe) answer(i, w.ack, w.keyframe);
  }
}

}  // namespace quillet::tools::connect

/*
 * Gives controller messages their lane and their frame form, and limits quality settings to usable
 * values. Sender and receiver both rely on lane(), so a change to it alters what check_lane
 * accepts from a peer.
 */
#include "quillet/proto/controller_msg.hpp"

#include <algorithm>

#include "quillet/proto/frame.hpp"

namespace quillet::proto {

std::optional<std::string_view> codec_name(Codec c) {
  switch (c) {
    case Codec::H264: return "h264";
    case Codec::H265: return "h265";
    case Codec::AV1: return "av1";
  }
  return std::nullopt;
}

QualitySettings QualitySettings::clamped() const {
  QualitySettings out = *this;
  out.fps = std::clamp<std::uint8_t>(fps, 1, 120);
  // Values outside the range move to the nearest end, so a bitrate of 0 becomes 100. max_short
  // passes unchanged, as 0 there means no limit.
  out.bitrate_kbps = std::clamp<std::uint32_t>(bitrate_kbps, 100, 100000);
  if (!known_name(codec)) out.codec = Codec::H264;
  return out;
}

LaneKind ControllerMsg::lane() const {
  if (std::holds_alternative<Clipboard>(value)) return LaneKind::bulk();
  // A File without a message falls through to the control lane.
  if (const auto* file = std::get_if<File>(&value); file && file->msg && file->msg->on_bulk_lane())
    return LaneKind::bulk();
  return LaneKind::control();
}

Bytes ControllerMsg::encode_frame() const {
  Bytes buf;
  buf.reserve(kSessionBufferSize);
  // The qualifier is needed: inside this member the plain name would find the member itself.
  proto::encode_frame(buf, *this);
  return buf;
}

Decoded<Received<ControllerMsg>> ControllerMsg::decode(ByteView body) {
  return decode_message<ControllerMsg>(body);
}

base::Result<void> check_lane(const ControllerMsg& msg, LaneKind arrived_on) {
  if (msg.lane() != arrived_on) return base::fail("a message on the wrong lane");
  return {};
}

QUILLET_PROTO_CODEC_INSTANCE(QualitySettings)
QUILLET_PROTO_CODEC_INSTANCE(StreamView)
QUILLET_PROTO_CODEC_INSTANCE(DirectOffer)
QUILLET_PROTO_CODEC_INSTANCE(ControllerIntro)
QUILLET_PROTO_CODEC_INSTANCE(VideoReport)
QUILLET_PROTO_CODEC_INSTANCE(ControllerMsg)

}  // namespace quillet::proto

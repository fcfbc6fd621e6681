/*
 * Gives the host message types their text names, picks the lane and queue treatment of an outgoing
 * message, and holds the codec instances. Sending goes through encode_frame, which asks
 * HostMsg::lane for the lane. On the receiving side, decode comes first and check_lane then
 * compares the same lane() answer with the lane the bytes came in on.
 */
#include "quillet/proto/host_msg.hpp"

#include "quillet/proto/frame.hpp"

namespace quillet::proto {
namespace {

template <std::size_t N>
std::optional<std::string_view> name_at(const std::array<std::string_view, N>& names,
                                        std::uint32_t n) {
  // The enums keep numbers they don't know, so n may lie past the table: 9 against five names
  // gives nullopt.
  if (n < N) return names[n];
  return std::nullopt;
}

constexpr std::array<std::string_view, 5> kPlatformNames{"windows", "mac", "linux", "android",
                                                         "ios"};
constexpr std::array<std::string_view, 8> kMicStateNames{
    "unsupported", "noDevice", "ready", "busy", "failed", "steamMissing", "preparing", "setupFailed"};
constexpr std::array<std::string_view, 6> kPrivacyStateNames{"unavailable", "notAllowed", "off",
                                                             "starting",    "on",         "failed"};
// Indexed by variant position, so the order must match the alternatives of Notice::value.
constexpr std::array<std::string_view, 9> kNoticeNames{
    "noDisplays",     "wayland",            "captureFailed", "captureRecovered", "audioFailed",
    "audioRecovered", "missingPermissions", "awdl",          "windowsToGo"};

}  // namespace

std::optional<std::string_view> platform_name(Platform p) {
  return name_at(kPlatformNames, static_cast<std::uint32_t>(p));
}

std::string mic_state_name(MicState s) {
  const auto n = static_cast<std::uint32_t>(s);
  // An unlisted state such as 9 comes out as "9".
  if (auto name = name_at(kMicStateNames, n)) return std::string(*name);
  return std::to_string(n);
}

std::optional<std::string_view> privacy_state_name(PrivacyState s) {
  return name_at(kPrivacyStateNames, static_cast<std::uint32_t>(s));
}

std::string_view Notice::text_form() const { return kNoticeNames[value.index()]; }

LaneKind HostMsg::lane() const {
  if (std::holds_alternative<Clipboard>(value) || std::holds_alternative<CursorImage>(value))
    return LaneKind::bulk();
  // A File without an inner message falls through to the control lane.
  if (const auto* file = std::get_if<File>(&value); file && file->msg && file->msg->on_bulk_lane())
    return LaneKind::bulk();
  return LaneKind::control();
}

Decoded<Received<HostMsg>> HostMsg::decode(ByteView body) { return decode_message<HostMsg>(body); }

HostFrame encode_frame(const HostMsg& msg) {
  HostFrame out;
  if (std::holds_alternative<HostMsg::Hello>(msg.value)) {
    out.kind = QueueKind::Keyed;
  } else if (std::holds_alternative<HostMsg::Displays>(msg.value)) {
    out.kind = QueueKind::Latest;
  } else if (std::holds_alternative<HostMsg::Cursor>(msg.value)) {
    out.kind = QueueKind::Latest;
    // Displays stays in slot 0, so the two latest-value kinds carry different slots.
    out.slot = 1;
  }
  out.lane = msg.lane();
  // Reserved up front at the session buffer size, which leaves room for sealing.
  out.frame.reserve(kSessionBufferSize);
  encode_frame(out.frame, msg);
  return out;
}

base::Result<void> check_lane(const HostMsg& msg, LaneKind arrived_on) {
  if (msg.lane() != arrived_on) return base::fail("a message on the wrong lane");
  return {};
}

QUILLET_PROTO_CODEC_INSTANCE(DisplayInfo)
QUILLET_PROTO_CODEC_INSTANCE(HostHello)
QUILLET_PROTO_CODEC_INSTANCE(EncoderInfo)
QUILLET_PROTO_CODEC_INSTANCE(CursorRef)
QUILLET_PROTO_CODEC_INSTANCE(CursorShape)
QUILLET_PROTO_CODEC_INSTANCE(Notice)
QUILLET_PROTO_CODEC_INSTANCE(HostMsg)

}  // namespace quillet::proto

// What a controller says to a host over an established session, and the
// records that travel inside or beside it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/proto/codes.hpp"
#include "quillet/proto/file_msg.hpp"
#include "quillet/proto/input_event.hpp"
#include "quillet/proto/relay_msg.hpp"
#include "quillet/proto/schema.hpp"

namespace quillet::proto {

// The controller's end-to-end protocol version.
inline constexpr std::uint16_t kE2eVersion = 1;

// Video codec (u32 on the wire; a newer peer's number is kept).
enum class Codec : std::uint32_t { H264 = 0, H265 = 1, AV1 = 2 };

// "h264", "h265", "av1"; none for a number without a name.
[[nodiscard]] std::optional<std::string_view> codec_name(Codec c);

struct QualitySettings {
  std::uint8_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint16_t max_short = 0;  // 0: no limit
  bool adaptive = false;
  Codec codec = Codec::H264;
  bool draw_cursor = false;
  friend bool operator==(const QualitySettings&, const QualitySettings&) = default;

  // fps 1 to 120, bitrate 100 to 100000, an unknown codec as H264: what a
  // host applies and what a controller writes into its intro.
  [[nodiscard]] QualitySettings clamped() const;
};

struct StreamView {
  std::uint8_t display = 0;
  std::uint16_t max_short = 0;
  friend bool operator==(const StreamView&, const StreamView&) = default;
};

// One side's offer for a direct path.
struct DirectOffer {
  std::uint32_t round = 0;
  std::vector<SocketAddr> addrs;
  std::array<std::uint8_t, 32> cert{};  // SHA-256 fingerprint of the certificate
  friend bool operator==(const DirectOffer&, const DirectOffer&) = default;
};

// Not framed: the payload of a Noise message of the controller.
struct ControllerIntro {
  std::uint16_t version = kE2eVersion;
  std::string name;
  std::string os;
  QualitySettings settings;
  bool audio = false;
  std::vector<StreamView> view;
  bool privacy = false;
  friend bool operator==(const ControllerIntro&, const ControllerIntro&) = default;
};

struct VideoReport {
  std::uint32_t frames = 0;
  std::uint32_t stalled = 0;
  friend bool operator==(const VideoReport&, const VideoReport&) = default;
};

// Controller to host. Numbers 0, 2 and 6 are not used.
struct ControllerMsg {
  struct Input {
    std::uint64_t t;  // microseconds of the controller's ping clock
    std::vector<InputEvent> events;
    friend bool operator==(const Input&, const Input&) = default;
  };
  struct Settings {
    QualitySettings settings;
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  struct RequestKeyframe {
    std::uint32_t after;
    std::uint8_t stream;
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
  };
  struct SelectDisplay {
    std::uint8_t index;
    friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
  };
  struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  struct Audio {
    bool enabled;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  struct Direct {
    DirectOffer offer;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  struct Mic {
    bool enabled;
    friend bool operator==(const Mic&, const Mic&) = default;
  };
  struct View {
    std::vector<StreamView> streams;
    friend bool operator==(const View&, const View&) = default;
  };
  // Without a value when the sender had nothing this version can say.
  struct File {
    std::optional<FileMsg> msg;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Privacy {
    bool on;
    friend bool operator==(const Privacy&, const Privacy&) = default;
  };
  std::variant<Input, Settings, RequestKeyframe, SelectDisplay, Clipboard, Audio, Direct, Mic,
               View, File, Privacy>
      value;
  friend bool operator==(const ControllerMsg&, const ControllerMsg&) = default;

  // The lane the message must travel on.
  [[nodiscard]] LaneKind lane() const;
  // A new frame buffer with room for sealing.
  [[nodiscard]] Bytes encode_frame() const;
  // One opened frame body: the message, a skip (a newer peer's message) or the error.
  [[nodiscard]] static Decoded<Received<ControllerMsg>> decode(ByteView body);
};

// The receiver's check of the lane a message came on.
[[nodiscard]] base::Result<void> check_lane(const ControllerMsg& msg, LaneKind arrived_on);

// ---- descriptions ----

template <>
struct OpenEnum<Codec> {
  static constexpr std::array<std::pair<Codec, std::string_view>, 3> names{
      {{Codec::H264, "H264"}, {Codec::H265, "H265"}, {Codec::AV1, "AV1"}}};
};

template <>
struct Record<QualitySettings> {
  using T = QualitySettings;
  static constexpr std::string_view name = "QualitySettings";
  static constexpr auto fields = std::tuple{
      req("fps", &T::fps),           req("bitrate_kbps", &T::bitrate_kbps),
      req("max_short", &T::max_short), req("adaptive", &T::adaptive),
      req("codec", &T::codec),       omit_default("draw_cursor", &T::draw_cursor)};
};
template <>
struct Record<StreamView> {
  using T = StreamView;
  static constexpr std::string_view name = "StreamView";
  static constexpr auto fields =
      std::tuple{req("display", &T::display), keep_default("max_short", &T::max_short)};
};
template <>
struct Record<DirectOffer> {
  using T = DirectOffer;
  static constexpr std::string_view name = "DirectOffer";
  static constexpr auto fields =
      std::tuple{req("round", &T::round), req("addrs", &T::addrs), req("cert", &T::cert)};
};
template <>
struct Record<ControllerIntro> {
  using T = ControllerIntro;
  static constexpr std::string_view name = "ControllerIntro";
  static constexpr auto fields = std::tuple{
      req("version", &T::version), req("name", &T::name),   req("os", &T::os),
      req("settings", &T::settings), req("audio", &T::audio), req("view", &T::view),
      omit_default("privacy", &T::privacy)};
};
template <>
struct Record<VideoReport> {
  using T = VideoReport;
  static constexpr std::string_view name = "VideoReport";
  static constexpr auto fields = std::tuple{req("frames", &T::frames), req("stalled", &T::stalled)};
};

template <>
struct Record<ControllerMsg::Input> {
  using T = ControllerMsg::Input;
  static constexpr std::string_view name = "ControllerMsg::Input";
  static constexpr auto fields = std::tuple{req("t", &T::t), req("events", &T::events)};
};
template <>
struct Record<ControllerMsg::Settings> {
  using T = ControllerMsg::Settings;
  static constexpr std::string_view name = "ControllerMsg::Settings";
  static constexpr auto fields = std::tuple{req("_0", &T::settings)};
};
template <>
struct Record<ControllerMsg::RequestKeyframe> {
  using T = ControllerMsg::RequestKeyframe;
  static constexpr std::string_view name = "ControllerMsg::RequestKeyframe";
  static constexpr auto fields =
      std::tuple{req("after", &T::after), omit_default("stream", &T::stream)};
};
template <>
struct Record<ControllerMsg::SelectDisplay> {
  using T = ControllerMsg::SelectDisplay;
  static constexpr std::string_view name = "ControllerMsg::SelectDisplay";
  static constexpr auto fields = std::tuple{req("index", &T::index)};
};
template <>
struct Record<ControllerMsg::Clipboard> {
  using T = ControllerMsg::Clipboard;
  static constexpr std::string_view name = "ControllerMsg::Clipboard";
  static constexpr auto fields = std::tuple{req("text", &T::text)};
};
template <>
struct Record<ControllerMsg::Audio> {
  using T = ControllerMsg::Audio;
  static constexpr std::string_view name = "ControllerMsg::Audio";
  static constexpr auto fields = std::tuple{req("enabled", &T::enabled)};
};
template <>
struct Record<ControllerMsg::Direct> {
  using T = ControllerMsg::Direct;
  static constexpr std::string_view name = "ControllerMsg::Direct";
  static constexpr auto fields = std::tuple{req("_0", &T::offer)};
};
template <>
struct Record<ControllerMsg::Mic> {
  using T = ControllerMsg::Mic;
  static constexpr std::string_view name = "ControllerMsg::Mic";
  static constexpr auto fields = std::tuple{req("enabled", &T::enabled)};
};
template <>
struct Record<ControllerMsg::View> {
  using T = ControllerMsg::View;
  static constexpr std::string_view name = "ControllerMsg::View";
  static constexpr auto fields = std::tuple{req("streams", &T::streams)};
};
template <>
struct Record<ControllerMsg::File> {
  using T = ControllerMsg::File;
  static constexpr std::string_view name = "ControllerMsg::File";
  static constexpr auto fields = std::tuple{opt("_0", &T::msg)};
};
template <>
struct Record<ControllerMsg::Privacy> {
  using T = ControllerMsg::Privacy;
  static constexpr std::string_view name = "ControllerMsg::Privacy";
  static constexpr auto fields = std::tuple{req("on", &T::on)};
};
template <>
struct Enum<ControllerMsg> {
  static constexpr std::string_view name = "ControllerMsg";
  static constexpr std::array<std::uint32_t, 11> numbers{1, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13};
};

// Generated once, in controller_msg.cpp.
QUILLET_PROTO_EXTERN_CODEC(QualitySettings)
QUILLET_PROTO_EXTERN_CODEC(StreamView)
QUILLET_PROTO_EXTERN_CODEC(DirectOffer)
QUILLET_PROTO_EXTERN_CODEC(ControllerIntro)
QUILLET_PROTO_EXTERN_CODEC(VideoReport)
QUILLET_PROTO_EXTERN_CODEC(ControllerMsg)

}  // namespace quillet::proto

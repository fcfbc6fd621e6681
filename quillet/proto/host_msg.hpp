// What a host says to a controller over an established session, the records
// inside it, and how the send queue treats each message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillet/proto/codes.hpp"
#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/cursor_packet.hpp"
#include "quillet/proto/file_msg.hpp"
#include "quillet/proto/schema.hpp"

namespace quillet::proto {

// u32 numbers on the wire; other numbers are kept.
enum class Platform : std::uint32_t { Windows = 0, Mac = 1, Linux = 2, Android = 3, Ios = 4 };
// Has a name list in OpenEnum below but no console text form, unlike the other enums here.
enum class ByeReason : std::uint32_t { Kicked = 0, CodeChanged = 1 };
// The values double as indexes into kMicStateNames in host_msg.cpp. A new state takes the next
// number and needs a row there and in OpenEnum<MicState>; without the first, the console shows its
// number.
enum class MicState : std::uint32_t {
  Unsupported = 0,
  NoDevice = 1,
  Ready = 2,
  Busy = 3,
  Failed = 4,
  SteamMissing = 5,
  Preparing = 6,
  SetupFailed = 7,
};
// The values index kPrivacyStateNames in host_msg.cpp, so renumbering one without moving its name
// there would show the wrong text.
enum class PrivacyState : std::uint32_t {
  Unavailable = 0,
  NotAllowed = 1,
  Off = 2,
  Starting = 3,
  On = 4,
  Failed = 5,
};

// Text forms of the console ("linux", "noDevice", "notAllowed"); an unknown
// mic state shows as its number, the others as none.
[[nodiscard]] std::optional<std::string_view> platform_name(Platform p);
// Returns an owned string because the fallback for an unknown state is built on the spot and has
// no static text to point to.
[[nodiscard]] std::string mic_state_name(MicState s);
// The view points into a static table, so it may be kept; an unlisted number gives nullopt, which
// the caller has to handle.
[[nodiscard]] std::optional<std::string_view> privacy_state_name(PrivacyState s);

struct DisplayInfo {
  std::uint8_t index = 0;
  std::string name;
  // Signed, since a display placed left of or above the desktop origin has negative coordinates,
  // such as x = -1920.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// The first message's worth of facts about a host. The two trailing fields may be absent in what
// an older host sends, so a reader must cope with their defaults.
struct HostHello {
  std::string hostname;
  std::string os;
  std::string version;
  std::vector<DisplayInfo> displays;
  std::uint8_t current_display = 0;
  std::vector<Codec> codecs;
  Platform platform = Platform::Windows;
  bool touch = false;
  std::vector<SystemAction> actions;
  // With {0, 2}, stream 0 shows display 0 and stream 1 shows display 2.
  std::vector<std::uint8_t> shown;  // display per video stream; empty from older hosts
  std::uint8_t max_streams = 0;     // 0 from older hosts
  friend bool operator==(const HostHello&, const HostHello&) = default;
};

struct EncoderInfo {
  Codec codec = Codec::H264;
  std::string name;
  bool hardware = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Zero, the first stream, is the default that the description below treats with omit_default.
  std::uint8_t stream = 0;
  friend bool operator==(const EncoderInfo&, const EncoderInfo&) = default;
};

// Names a cursor image without carrying its pixels. Equality takes in both fields, so the same
// slot with a new generation counts as a different image.
struct CursorRef {
  std::uint8_t slot = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const CursorRef&, const CursorRef&) = default;
};

// The pixels are one flat byte run, so the width and height must travel with them for a reader to
// find the rows.
struct CursorShape {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t hot_x = 0;
  std::uint16_t hot_y = 0;
  Bytes rgba;
  friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

// A skippable enum: a notice of a newer host reads as nothing.
struct Notice {
  // Alternatives without fields compare equal to themselves at all times, so two such notices
  // differ just by which alternative is held.
  struct NoDisplays {
    friend bool operator==(const NoDisplays&, const NoDisplays&) = default;
  };
  struct Wayland {
    friend bool operator==(const Wayland&, const Wayland&) = default;
  };
  struct CaptureFailed {
    std::string detail;
    friend bool operator==(const CaptureFailed&, const CaptureFailed&) = default;
  };
  struct CaptureRecovered {
    friend bool operator==(const CaptureRecovered&, const CaptureRecovered&) = default;
  };
  struct AudioFailed {
    std::string detail;
    friend bool operator==(const AudioFailed&, const AudioFailed&) = default;
  };
  struct AudioRecovered {
    friend bool operator==(const AudioRecovered&, const AudioRecovered&) = default;
  };
  // The flags have no default initializer. Fill both, or create the struct with braces, which
  // zeroes them; a plain declaration leaves them indeterminate.
  struct MissingPermissions {
    bool screen;
    bool input;
    friend bool operator==(const MissingPermissions&, const MissingPermissions&) = default;
  };
  struct Awdl {
    // No default initializer here either, so set it when building the notice.
    bool active;
    friend bool operator==(const Awdl&, const Awdl&) = default;
  };
  struct WindowsToGo {
    friend bool operator==(const WindowsToGo&, const WindowsToGo&) = default;
  };
  // The position of an alternative selects its wire number in Enum<Notice> and its text in
  // kNoticeNames. Add new kinds at the end and extend both tables; inserting in the middle would
  // shift the numbers of the later ones. A default-constructed Notice holds NoDisplays.
  std::variant<NoDisplays, Wayland, CaptureFailed, CaptureRecovered, AudioFailed, AudioRecovered,
               MissingPermissions, Awdl, WindowsToGo>
      value;
  friend bool operator==(const Notice&, const Notice&) = default;

  // The name the console event uses ("captureFailed").
  [[nodiscard]] std::string_view text_form() const;
};

// Host to controller. Numbers 0, 2 and 3 are not assigned.
struct HostMsg {
  // Queued as Keyed in slot 0, so a newer hello replaces one that still waits.
  struct Hello {
    HostHello hello;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  // Queued as a latest value in slot 0: a reader should take it as the full current state, not as
  // a change to an earlier one.
  struct Displays {
    std::vector<DisplayInfo> displays;
    std::uint8_t current;
    // For example, current = 1 with an empty list means that stream 0 shows display 1.
    std::vector<std::uint8_t> shown;  // empty or missing reads as [current]
    friend bool operator==(const Displays&, const Displays&) = default;
  };
  // Hides the outer Notice inside HostMsg, which is why the member type is spelled proto::Notice.
  // The optional is empty when the notice was of an unknown kind, so check it before use.
  struct Notice {
    std::optional<proto::Notice> notice;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  // Goes out as a plain control message; info.stream tells which video stream it describes.
  struct Encoder {
    EncoderInfo info;
    friend bool operator==(const Encoder&, const Encoder&) = default;
  };
  // Kept small by pointing at an image instead of holding it: the pixels go in CursorImage on the
  // bulk lane, while this goes on the control lane. Successive updates share latest-value slot 1.
  struct Cursor {
    CursorVisibility visibility;
    std::optional<CursorRef> reference;
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };
  // Sent on the bulk lane with plain queueing, so one text doesn't replace another in the queue.
  struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
  };
  // The reason may be a number outside ByeReason, so a switch over it needs a default branch.
  struct Bye {
    ByeReason reason;
    friend bool operator==(const Bye&, const Bye&) = default;
  };
  // Supplies the pixels for a reference. Cursor messages with an equal slot and generation mean
  // this image.
  struct CursorImage {
    CursorRef reference;
    CursorShape image;
    friend bool operator==(const CursorImage&, const CursorImage&) = default;
  };
  struct Direct {
    DirectOffer offer;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  // The detail is optional on the wire, so a state can be reported without an explanation.
  struct Mic {
    MicState state;
    std::optional<std::string> detail;
    friend bool operator==(const Mic&, const Mic&) = default;
  };
  // Its lane depends on the content: msg->on_bulk_lane() decides, and an empty msg counts as
  // control.
  struct File {
    std::optional<FileMsg> msg;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Privacy {
    PrivacyState state;
    std::optional<std::string> detail;
    friend bool operator==(const Privacy&, const Privacy&) = default;
  };
  // The order pairs by position with the numbers in Enum<HostMsg>. Append new messages at the end,
  // and decide in lane() and encode_frame whether they need more than the control lane and plain
  // queueing.
  std::variant<Hello, Displays, Notice, Encoder, Cursor, Clipboard, Bye, CursorImage, Direct, Mic,
               File, Privacy>
      value;
  friend bool operator==(const HostMsg&, const HostMsg&) = default;

  // Both encode_frame and check_lane rely on this one rule, so sender and receiver must run the
  // same version of it; moving a message to another lane makes peers with the old rule reject it.
  [[nodiscard]] LaneKind lane() const;
  // One opened frame body: the message, a skip (a newer host's message) or the error.
  [[nodiscard]] static Decoded<Received<HostMsg>> decode(ByteView body);
};

// How the send queue treats a frame: plain, keyed (replaces the queued one of
// its slot) or latest value.
enum class QueueKind : std::uint8_t { Plain = 0, Keyed = 1, Latest = 2 };

struct HostFrame {
  // Stays Plain for messages other than Hello, Displays and Cursor.
  QueueKind kind = QueueKind::Plain;
  // Tells apart queued values that may replace one another; it has no use for a Plain frame.
  std::uint8_t slot = 0;
  LaneKind lane;
  Bytes frame;  // with room for sealing
};

// Fills in the queue treatment, the lane and the encoded bytes together, so the queue needn't look
// into the message again.
[[nodiscard]] HostFrame encode_frame(const HostMsg& msg);

// To be called after decoding, since the lane follows from the content: a Clipboard that came in
// on the control lane is an error, as is a Bye on the bulk lane.
[[nodiscard]] base::Result<void> check_lane(const HostMsg& msg, LaneKind arrived_on);

// ---- descriptions ----

template <>
struct OpenEnum<Platform> {
  // These capitalised names are separate from the lower-case console names in host_msg.cpp, so a
  // new platform needs an entry in both.
  static constexpr std::array<std::pair<Platform, std::string_view>, 5> names{
      {{Platform::Windows, "Windows"},
       {Platform::Mac, "Mac"},
       {Platform::Linux, "Linux"},
       {Platform::Android, "Android"},
       {Platform::Ios, "Ios"}}};
};
template <>
struct OpenEnum<ByeReason> {
  static constexpr std::array<std::pair<ByeReason, std::string_view>, 2> names{
      {{ByeReason::Kicked, "Kicked"}, {ByeReason::CodeChanged, "CodeChanged"}}};
};
template <>
struct OpenEnum<MicState> {
  // The bound must equal the number of rows. Too many rows fail to compile, but too few compile
  // and leave a pair with value 0 and an empty name.
  static constexpr std::array<std::pair<MicState, std::string_view>, 8> names{
      {{MicState::Unsupported, "Unsupported"},
       {MicState::NoDevice, "NoDevice"},
       {MicState::Ready, "Ready"},
       {MicState::Busy, "Busy"},
       {MicState::Failed, "Failed"},
       {MicState::SteamMissing, "SteamMissing"},
       {MicState::Preparing, "Preparing"},
       {MicState::SetupFailed, "SetupFailed"}}};
};
template <>
struct OpenEnum<PrivacyState> {
  // The rows carry their own enum values, unlike the console table in host_msg.cpp, where the
  // position is the value.
  static constexpr std::array<std::pair<PrivacyState, std::string_view>, 6> names{
      {{PrivacyState::Unavailable, "Unavailable"},
       {PrivacyState::NotAllowed, "NotAllowed"},
       {PrivacyState::Off, "Off"},
       {PrivacyState::Starting, "Starting"},
       {PrivacyState::On, "On"},
       {PrivacyState::Failed, "Failed"}}};
};

template <>
struct Record<DisplayInfo> {
  using T = DisplayInfo;
  static constexpr std::string_view name = "DisplayInfo";
  // The strings are the field names of the format and the member pointers say where the values
  // live, so a C++ member can be renamed without touching the name peers see.
  static constexpr auto fields =
      std::tuple{req("index", &T::index), req("name", &T::name),     req("x", &T::x),
                 req("y", &T::y),         req("width", &T::width),   req("height", &T::height),
                 req("primary", &T::primary)};
};
template <>
struct Record<HostHello> {
  using T = HostHello;
  static constexpr std::string_view name = "HostHello";
  // The last two use keep_default instead of req because older hosts don't send them; making them
  // required would turn those hosts' hellos away.
  static constexpr auto fields = std::tuple{
      req("hostname", &T::hostname),
      req("os", &T::os),
      req("version", &T::version),
      req("displays", &T::displays),
      req("current_display", &T::current_display),
      req("codecs", &T::codecs),
      req("platform", &T::platform),
      req("touch", &T::touch),
      req("actions", &T::actions),
      keep_default<U8List>("shown", &T::shown),
      keep_default("max_streams", &T::max_streams)};
};
template <>
struct Record<EncoderInfo> {
  using T = EncoderInfo;
  static constexpr std::string_view name = "EncoderInfo";
  // The stream number is the one field here that isn't required; its default is 0.
  static constexpr auto fields =
      std::tuple{req("codec", &T::codec), req("name", &T::name),     req("hardware", &T::hardware),
                 req("width", &T::width), req("height", &T::height), omit_default("stream", &T::stream)};
};
template <>
struct Record<CursorRef> {
  using T = CursorRef;
  static constexpr std::string_view name = "CursorRef";
  static constexpr auto fields = std::tuple{req("slot", &T::slot), req("generation", &T::generation)};
};
template <>
struct Record<CursorShape> {
  using T = CursorShape;
  static constexpr std::string_view name = "CursorShape";
  static constexpr auto fields =
      std::tuple{req("width", &T::width), req("height", &T::height), req("hot_x", &T::hot_x),
                 req("hot_y", &T::hot_y), req("rgba", &T::rgba)};
};

// Describes a type without fields by an empty tuple. The macro is undefined right after its uses,
// so it doesn't leak into files that include this header.
#define QUILLET_PROTO_EMPTY_RECORD(Type, Name)        \
  template <>                                         \
  struct Record<Type> {                               \
    static constexpr std::string_view name = Name;    \
    static constexpr auto fields = std::tuple{};      \
  };
// Covers the five notices without a payload; the four with fields have their own Record below.
QUILLET_PROTO_EMPTY_RECORD(Notice::NoDisplays, "Notice::NoDisplays")
QUILLET_PROTO_EMPTY_RECORD(Notice::Wayland, "Notice::Wayland")
QUILLET_PROTO_EMPTY_RECORD(Notice::CaptureRecovered, "Notice::CaptureRecovered")
QUILLET_PROTO_EMPTY_RECORD(Notice::AudioRecovered, "Notice::AudioRecovered")
QUILLET_PROTO_EMPTY_RECORD(Notice::WindowsToGo, "Notice::WindowsToGo")
#undef QUILLET_PROTO_EMPTY_RECORD

template <>
struct Record<Notice::CaptureFailed> {
  static constexpr std::string_view name = "Notice::CaptureFailed";
  // Required here, in contrast to the optional detail of Mic and Privacy.
  static constexpr auto fields = std::tuple{req("detail", &Notice::CaptureFailed::detail)};
};
template <>
struct Record<Notice::AudioFailed> {
  static constexpr std::string_view name = "Notice::AudioFailed";
  static constexpr auto fields = std::tuple{req("detail", &Notice::AudioFailed::detail)};
};
template <>
struct Record<Notice::MissingPermissions> {
  using T = Notice::MissingPermissions;
  static constexpr std::string_view name = "Notice::MissingPermissions";
  static constexpr auto fields = std::tuple{req("screen", &T::screen), req("input", &T::input)};
};
template <>
struct Record<Notice::Awdl> {
  static constexpr std::string_view name = "Notice::Awdl";
  static constexpr auto fields = std::tuple{req("active", &Notice::Awdl::active)};
};
template <>
struct Enum<Notice> {
  static constexpr std::string_view name = "Notice";
  // Matched by position with Notice::value: CaptureFailed is the third alternative, index 2, so it
  // has number 2, and kNoticeNames[2] is "captureFailed".
  static constexpr std::array<std::uint32_t, 9> numbers{0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Lets a notice with an unlisted number, such as 9, be passed over; HostMsg::Notice then holds
  // an empty optional.
  static constexpr bool skippable = true;
};

template <>
struct Record<HostMsg::Hello> {
  static constexpr std::string_view name = "HostMsg::Hello";
  // The wrapped payload goes by the name "_0", not by its C++ member name; the other
  // single-payload messages below do the same.
  static constexpr auto fields = std::tuple{req("_0", &HostMsg::Hello::hello)};
};
template <>
struct Record<HostMsg::Displays> {
  using T = HostMsg::Displays;
  static constexpr std::string_view name = "HostMsg::Displays";
  // Uses the same U8List form for shown as HostHello does, so keep the two alike.
  static constexpr auto fields = std::tuple{req("displays", &T::displays),
                                            req("current", &T::current),
                                            keep_default<U8List>("shown", &T::shown)};
};
template <>
struct Record<HostMsg::Notice> {
  static constexpr std::string_view name = "HostMsg::Notice";
  // Optional, to match the member that stays empty for an unknown notice.
  static constexpr auto fields = std::tuple{opt("_0", &HostMsg::Notice::notice)};
};
template <>
struct Record<HostMsg::Encoder> {
  static constexpr std::string_view name = "HostMsg::Encoder";
  static constexpr auto fields = std::tuple{req("_0", &HostMsg::Encoder::info)};
};
template <>
struct Record<HostMsg::Cursor> {
  using T = HostMsg::Cursor;
  static constexpr std::string_view name = "HostMsg::Cursor";
  static constexpr auto fields =
      std::tuple{req("visibility", &T::visibility), opt("reference", &T::reference)};
};
template <>
struct Record<HostMsg::Clipboard> {
  static constexpr std::string_view name = "HostMsg::Clipboard";
  static constexpr auto fields = std::tuple{req("text", &HostMsg::Clipboard::text)};
};
template <>
struct Record<HostMsg::Bye> {
  static constexpr std::string_view name = "HostMsg::Bye";
  static constexpr auto fields = std::tuple{req("_0", &HostMsg::Bye::reason)};
};
template <>
struct Record<HostMsg::CursorImage> {
  using T = HostMsg::CursorImage;
  static constexpr std::string_view name = "HostMsg::CursorImage";
  // Both parts are required: pixels without a reference couldn't be matched to a Cursor message.
  static constexpr auto fields = std::tuple{req("reference", &T::reference), req("image", &T::image)};
};
template <>
struct Record<HostMsg::Direct> {
  static constexpr std::string_view name = "HostMsg::Direct";
  static constexpr auto fields = std::tuple{req("_0", &HostMsg::Direct::offer)};
};
template <>
struct Record<HostMsg::Mic> {
  using T = HostMsg::Mic;
  static constexpr std::string_view name = "HostMsg::Mic";
  static constexpr auto fields = std::tuple{req("state", &T::state), opt("detail", &T::detail)};
};
template <>
struct Record<HostMsg::File> {
  static constexpr std::string_view name = "HostMsg::File";
  // Optional like the notice above, since the inner message may be absent.
  static constexpr auto fields = std::tuple{opt("_0", &HostMsg::File::msg)};
};
template <>
struct Record<HostMsg::Privacy> {
  using T = HostMsg::Privacy;
  static constexpr std::string_view name = "HostMsg::Privacy";
  static constexpr auto fields = std::tuple{req("state", &T::state), opt("detail", &T::detail)};
};
template <>
struct Enum<HostMsg> {
  static constexpr std::string_view name = "HostMsg";
  // Matched by position with HostMsg::value. Hello is 1, then the numbers jump over 2 and 3:
  // Displays is 4, Notice 5, and so on up to Privacy at 14. A new last alternative needs a new
  // last number here and a larger bound.
  static constexpr std::array<std::uint32_t, 12> numbers{1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
};

// Generated once, in host_msg.cpp.
QUILLET_PROTO_EXTERN_CODEC(DisplayInfo)
QUILLET_PROTO_EXTERN_CODEC(HostHello)
QUILLET_PROTO_EXTERN_CODEC(EncoderInfo)
QUILLET_PROTO_EXTERN_CODEC(CursorRef)
QUILLET_PROTO_EXTERN_CODEC(CursorShape)
QUILLET_PROTO_EXTERN_CODEC(Notice)
QUILLET_PROTO_EXTERN_CODEC(HostMsg)

}  // namespace quillet::proto

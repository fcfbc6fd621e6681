// Controller messages, input events, file messages and host messages: their
// bytes, their readings from newer peers, their lanes.
#include <gtest/gtest.h>

#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/frame.hpp"
#include "quillet/proto/host_msg.hpp"
#include "quillet/proto/test_hex.hpp"

namespace quillet::proto {
namespace {

using testing::hex;
using testing::to_hex;

// Tests compare this text verbatim, so expected strings need upper-case pairs separated by single
// spaces.
template <class T>
std::string encoded_hex(const T& v) {
  return to_hex(encode_to_bytes(v));
}

// The buffer ends with this call, so T has to own what it decoded and must not keep views into the
// bytes.
template <class T>
Decoded<T> decoded_hex(std::string_view text) {
  const Bytes b = hex(text);
  return decode<T>(ByteView(b));
}

// ControllerMsg::decode gives an error, a Skipped or a message, and only the last passes here. The
// checks are EXPECT because gtest's ASSERT can't be used in a function that returns a value; after
// a failure the caller goes on with a default message.
ControllerMsg controller(std::string_view text) {
  const Bytes b = hex(text);
  auto v = ControllerMsg::decode(b);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().text());
  EXPECT_TRUE(v && std::holds_alternative<ControllerMsg>(*v)) << text;
  return v && std::holds_alternative<ControllerMsg>(*v) ? std::get<ControllerMsg>(*v)
                                                        : ControllerMsg{};
}

// Works as controller() does. A skipped variant counts as a failure, so tests that expect Skipped
// call HostMsg::decode themselves.
HostMsg host(std::string_view text) {
  const Bytes b = hex(text);
  auto v = HostMsg::decode(b);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().text());
  EXPECT_TRUE(v && std::holds_alternative<HostMsg>(*v)) << text;
  return v && std::holds_alternative<HostMsg>(*v) ? std::get<HostMsg>(*v) : HostMsg{};
}

TEST(InputEvents, Bytes) {
  struct Case {
    InputEvent event;
    const char* bytes;
  };
  // The bytes are CBOR: 82 opens the pair of variant number and field array. MouseMove drops its
  // third field at 0 (82) and writes it at 1 (83). Negative n is stored as -1 - n, so -3 is 22 and
  // -120 is 38 77, 77 being 119.
  const Case cases[] = {
      {{InputEvent::MouseMove{0.5f, 0.25f, 0}}, "82 00 82 FA 3F 00 00 00 FA 3E 80 00 00"},
      {{InputEvent::MouseMove{0.5f, 0.25f, 1}}, "82 00 83 FA 3F 00 00 00 FA 3E 80 00 00 01"},
      {{InputEvent::MouseDelta{-3, 5}}, "82 01 82 22 05"},
      {{InputEvent::MouseButton{MouseButton::Right, true}}, "82 02 82 01 F5"},
      {{InputEvent::Wheel{0, -120}}, "82 03 82 00 38 77"},
      {{InputEvent::Key{"KeyA", true}}, "82 04 82 64 4B 65 79 41 F5"},
      {{InputEvent::Text{"x"}}, "82 05 81 61 78"},
      {{InputEvent::ReleaseAll{}}, "82 06 80"},
      {{InputEvent::Touch{1, TouchPhase::Down, 0.5f, 0.5f}},
       "82 07 84 01 00 FA 3F 00 00 00 FA 3F 00 00 00"},
      {{InputEvent::System{SystemAction::Home}}, "82 08 81 01"},
  };
  // Each row is checked in both directions, so a mistake made alike in encoder and decoder still
  // shows against the fixed bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_hex(c.event), c.bytes);
    EXPECT_EQ(decoded_hex<InputEvent>(c.bytes).value(), c.event) << c.bytes;
  }
  // ReleaseAll has no fields, yet an array with one extra element is still read as ReleaseAll.
  EXPECT_EQ(decoded_hex<InputEvent>("82 06 81 00").value(), InputEvent{InputEvent::ReleaseAll{}});
  // Button 9 has no enumerator, but it is kept as a number and written back unchanged.
  const auto nine = decoded_hex<InputEvent>("82 02 82 09 F4").value();
  EXPECT_EQ(std::get<InputEvent::MouseButton>(nine.value).button, static_cast<MouseButton>(9));
  EXPECT_EQ(encoded_hex(nine), "82 02 82 09 F4");
}

TEST(InputEvents, Failures) {
  // F9 38 00 is 0.5 as a half float and FB 3F E0 … is 0.5 as a double. Both values are exact, but
  // the field accepts just the single-precision form FA.
  EXPECT_EQ(decoded_hex<InputEvent>("82 00 82 F9 38 00 FA 3E 80 00 00").error().kind,
            DecodeError::Kind::TypeMismatch);
  EXPECT_EQ(decoded_hex<InputEvent>("82 00 82 FB 3F E0 00 00 00 00 00 00 FA 3E 80 00 00").error().kind,
            DecodeError::Kind::TypeMismatch);
  // 19 9C 40 is 40000, above the 32767 that a signed 16-bit field can hold.
  EXPECT_EQ(decoded_hex<InputEvent>("82 03 82 00 19 9C 40").error().kind, DecodeError::Kind::Overflow);
  // 19 01 00 is 256, too large for Touch's first field.
  EXPECT_EQ(decoded_hex<InputEvent>("82 07 84 19 01 00 00 FA 3F 00 00 00 FA 3F 00 00 00").error().kind,
            DecodeError::Kind::Overflow);
  // The key event has one element where two are needed, and the error names the field that is
  // missing.
  EXPECT_NE(decoded_hex<InputEvent>("82 04 81 64 4B 65 79 41").error().text().find("InputEvent::Key::down"),
            std::string::npos);
}

TEST(InputEvents, ListsSkipNewerKinds) {
  // [MouseDelta, [9, [0]], Text]: the middle one is left out, the reader ends after the list.
  const Bytes b = hex("83 82 01 82 22 05 82 09 81 00 82 05 81 61 78 07");
  // The list takes up 15 of the 16 bytes. The final 07 isn't part of it and shows that the reader
  // consumed the skipped entry in full and stopped right after the last one.
  Reader r(b);
  auto list = decode<std::vector<InputEvent>>(r);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], InputEvent{InputEvent::Text{"x"}});
  EXPECT_EQ(r.position(), b.size() - 1);
  // Skipping covers unknown numbers, not malformed entries: a three-element array in the list
  // fails the whole list.
  EXPECT_EQ(decoded_hex<std::vector<InputEvent>>("81 83 00 80 80").error().text(),
            "decode error at position 0: expected enum (2-element array)");
}

// The frame starts with the body's length as four little-endian bytes, here 4 for 82 08 81 F5.
TEST(ControllerMessages, FramesAndBodies) {
  EXPECT_EQ(to_hex(ControllerMsg{ControllerMsg::Audio{true}}.encode_frame()),
            "04 00 00 00 82 08 81 F5");
  // Stream 0 is left out and stream 2 is written; 19 01 2C is 300.
  EXPECT_EQ(encoded_hex(ControllerMsg{ControllerMsg::RequestKeyframe{300, 0}}), "82 04 81 19 01 2C");
  EXPECT_EQ(encoded_hex(ControllerMsg{ControllerMsg::RequestKeyframe{300, 2}}), "82 04 82 19 01 2C 02");
  EXPECT_EQ(encoded_hex(ControllerMsg{ControllerMsg::File{}}), "82 0C 80");
  // The last flag is written only when true, so the array has five elements here and six in the
  // next check. A false in the fourth place stays as F4, because the codec follows it.
  EXPECT_EQ(encoded_hex(ControllerMsg{ControllerMsg::Settings{{60, 8000, 1080, true, Codec::H264, false}}}),
            "82 03 81 85 18 3C 19 1F 40 19 04 38 F5 00");
  EXPECT_EQ(encoded_hex(ControllerMsg{ControllerMsg::Settings{{30, 3000, 0, false, Codec::H265, true}}}),
            "82 03 81 86 18 1E 19 0B B8 00 F4 01 F5");
  // Unlike the keyframe's stream, a view's second value is written even at 0: {0, 0} becomes 82 00
  // 00.
  EXPECT_EQ(encoded_hex(ControllerMsg{ControllerMsg::View{{{0, 0}, {1, 720}}}}),
            "82 0B 81 82 82 00 00 82 01 19 02 D0");
  const auto input = controller("82 01 82 1A 00 01 E2 40 81 82 00 82 FA 3F 00 00 00 FA 3E 80 00 00");
  // A reference into `input`, which therefore has to be a named variable that outlives it.
  const auto& in = std::get<ControllerMsg::Input>(input.value);
  EXPECT_EQ(in.t, 123456u);
  ASSERT_EQ(in.events.size(), 1u);
  // A stream that was left out reads as 0, the counterpart of leaving it out when encoding.
  EXPECT_EQ(std::get<ControllerMsg::RequestKeyframe>(controller("82 04 81 19 01 2C").value).stream, 0);
}

TEST(ControllerMessages, NewerPeers) {
  // No element, a null and a file message of unknown number 8 all read as a File without content,
  // so the outer message survives.
  for (const char* body : {"82 0C 80", "82 0C 81 F6", "82 0C 81 82 08 81 00"})
    EXPECT_EQ(controller(body), ControllerMsg{ControllerMsg::File{}}) << body;
  // Well-formed pairs with a number that ControllerMsg doesn't take up are reported as Skipped,
  // not as errors.
  for (const char* body : {"82 0E 80", "82 02 80", "82 00 80", "82 06 81 00"}) {
    const Bytes b = hex(body);
    auto v = ControllerMsg::decode(b);
    ASSERT_TRUE(v) << body;
    EXPECT_TRUE(std::holds_alternative<Skipped>(*v)) << body;
  }
  // The pair itself must have two elements. Three are an error even though newer numbers are
  // tolerated.
  const Bytes three = hex("83 01 80 80");
  EXPECT_EQ(ControllerMsg::decode(three).error().text(),
            "decode error at position 0: expected enum (2-element array)");
  // Decoding keeps the unknown codec 7 and encoding returns the same bytes; clamped() is the step
  // that replaces it with H264. Code that acts on the codec has to allow for the unclamped value.
  const auto unknown_codec = decoded_hex<QualitySettings>("85 18 3C 19 1F 40 19 04 38 F5 07").value();
  EXPECT_EQ(unknown_codec.codec, static_cast<Codec>(7));
  EXPECT_EQ(encoded_hex(unknown_codec), "85 18 3C 19 1F 40 19 04 38 F5 07");
  EXPECT_EQ(unknown_codec.clamped().codec, Codec::H264);
  // The second value may be missing on reading, though encoding writes it even at 0.
  EXPECT_EQ(decoded_hex<StreamView>("81 02").value(), (StreamView{2, 0}));
}

TEST(ControllerMessages, IntroAndOffer) {
  const std::string settings = "85 18 3C 19 1F 40 19 04 38 F5 00";
  // Six elements are the form without `privacy`. It reads as false and, since false is left out,
  // encodes to the same six; setting it to true adds a seventh.
  auto six = decoded_hex<ControllerIntro>("86 01 61 6E 61 6F " + settings + " F5 80");
  ASSERT_TRUE(six) << six.error().text();
  EXPECT_FALSE(six->privacy);
  EXPECT_EQ(encoded_hex(*six), "86 01 61 6E 61 6F " + settings + " F5 80");
  six->privacy = true;
  EXPECT_EQ(encoded_hex(*six), "87 01 61 6E 61 6F " + settings + " F5 80 F5");
  // The eighth element is unknown and is ignored, while the seventh still sets `privacy`.
  auto eight = decoded_hex<ControllerIntro>("88 01 61 6E 61 6F " + settings + " F5 80 F5 F6");
  ASSERT_TRUE(eight);
  EXPECT_TRUE(eight->privacy);
  // The array stops after three elements, so index 3 is the first required field without a value.
  EXPECT_EQ(decoded_hex<ControllerIntro>("83 01 61 6E 61 6F").error().text(),
            "missing value at index 3 (ControllerIntro::settings) in map or array starting at position 0");
  // 58 1F announces a string of 31 bytes, which a fixed-size array refuses instead of padding.
  EXPECT_EQ(decoded_hex<DirectOffer>("83 01 80 58 1F " + to_hex(Bytes(31, 0))).error().message,
            "byte slice length does not match expected array length");
  const DirectOffer offer{7, {SocketAddr{SocketAddrV4{{10, 0, 0, 1}, 443}}}, {}};
  EXPECT_EQ(decoded_hex<DirectOffer>(encoded_hex(offer)).value(), offer);
  EXPECT_EQ(encoded_hex(VideoReport{3, 1}), "82 03 01");
}

TEST(ControllerMessages, Lanes) {
  const FileMsg offer{FileMsg::Offer{1, {}}};
  const FileMsg fetch{FileMsg::Fetch{1, 1, {"a"}, 0, 1, std::nullopt, 1}};
  struct Case {
    ControllerMsg msg;
    LaneKind lane;
  };
  // A File takes its lane from its content: an offer travels on bulk, a fetch on control, and an
  // empty File falls to control.
  const Case cases[] = {
      {{ControllerMsg::Clipboard{"x"}}, LaneKind::bulk()},
      {{ControllerMsg::Audio{true}}, LaneKind::control()},
      {{ControllerMsg::File{offer}}, LaneKind::bulk()},
      {{ControllerMsg::File{fetch}}, LaneKind::control()},
      {{ControllerMsg::File{}}, LaneKind::control()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.lane(), c.lane);
    EXPECT_TRUE(check_lane(c.msg, c.lane));
    // Each message is also tried on the opposite lane, so a check_lane that accepts everything
    // would fail here.
    const LaneKind other = c.lane == LaneKind::bulk() ? LaneKind::control() : LaneKind::bulk();
    auto wrong = check_lane(c.msg, other);
    // Has to be ASSERT, because the next line reads an error that exists only if the check failed.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "a message on the wrong lane");
  }
}

TEST(FileMessages, Bytes) {
  struct Case {
    FileMsg msg;
    const char* bytes;
  };
  // The Listing rows show how absent values at the end are dropped: none set gives 82, the third
  // set gives 83, and only the fourth set gives 84 with F6 holding the third place. In Fetch the
  // null stays, because a value follows it.
  const Case cases[] = {
      {{FileMsg::Ready{3}}, "82 01 81 03"},
      {{FileMsg::Cancel{7}}, "82 06 81 07"},
      {{FileMsg::Credit{7, 131072}}, "82 05 82 07 1A 00 02 00 00"},
      {{FileMsg::Failed{7, FileError::Changed}}, "82 07 82 07 02"},
      {{FileMsg::Fetch{7, 3, {"a", "b.txt"}, 0, 100, std::nullopt, 65536}},
       "82 04 87 07 03 82 61 61 65 62 2E 74 78 74 00 18 64 F6 1A 00 01 00 00"},
      {{FileMsg::Listing{9, {}, std::nullopt, std::nullopt}}, "82 03 82 09 80"},
      {{FileMsg::Listing{9, {}, 1000, std::nullopt}}, "82 03 83 09 80 19 03 E8"},
      {{FileMsg::Listing{9, {}, std::nullopt, FileError::NotFound}}, "82 03 84 09 80 F6 00"},
      {{FileMsg::List{1, 2, {"d"}, true, 0}}, "82 02 85 01 02 81 61 64 F5 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_hex(c.msg), c.bytes);
    EXPECT_EQ(decoded_hex<FileMsg>(c.bytes).value(), c.msg) << c.bytes;
  }
  EXPECT_EQ(encoded_hex(FileEntry{{"x"}, FileKind::File, 5}), "83 81 61 78 00 05");
  // The link target is the fifth element, so the absent fourth must be written as F6 to keep the
  // target in its place.
  EXPECT_EQ(encoded_hex(FileEntry{{"l"}, FileKind::Link, 0, std::nullopt, "t"}),
            "85 81 61 6C 02 00 F6 61 74");
  // Kind 9 has no enumerator and is kept as a number, as is the error 42 (18 2A) at the end of
  // this test.
  EXPECT_EQ(decoded_hex<FileEntry>("83 81 61 78 09 05").value().kind, static_cast<FileKind>(9));
  // A folder that couldn't be listed: its error after two nulls.
  const FileEntry locked{{"p"}, FileKind::Dir, 0, std::nullopt, std::nullopt, FileError::Denied};
  EXPECT_EQ(encoded_hex(locked), "86 81 61 70 01 00 F6 F6 01");
  EXPECT_EQ(decoded_hex<FileEntry>("86 81 61 70 01 00 F6 F6 01").value(), locked);
  EXPECT_EQ(std::get<FileMsg::Failed>(decoded_hex<FileMsg>("82 07 82 07 18 2A").value().value).error,
            static_cast<FileError>(42));
}

TEST(FileMessages, OptionalReadingAndFailures) {
  // Null, undefined and a file message of unknown number 8 all read as an absent value. The
  // position check proves that the whole item was consumed, so a following field would start at
  // the right byte.
  for (const char* none : {"F6", "F7", "82 08 81 00"}) {
    const Bytes b = hex(none);
    Reader r(b);
    auto v = WireCodec<FileMsg>::decode_optional(r);
    ASSERT_TRUE(v) << none;
    EXPECT_FALSE(*v) << none;
    EXPECT_EQ(r.position(), b.size()) << none;
  }
  // Index 6 is the seventh field and the array has six. Position 2 is where the inner array
  // starts, after 82 and 04.
  EXPECT_EQ(decoded_hex<FileMsg>("82 04 86 07 03 80 00 00 F6").error().text(),
            "missing value at index 6 (FileMsg::Fetch::until) in map or array starting at position 2");
  // The path must be an array of texts; here 61 64 is the bare text "d".
  EXPECT_EQ(decoded_hex<FileMsg>("82 02 85 01 02 61 64 F5 00").error().kind,
            DecodeError::Kind::TypeMismatch);
}

TEST(HostMessages, Readings) {
  const Bytes newer = hex("82 03 80");
  // Skipped keeps the variant number, so a caller can tell which message was passed over.
  EXPECT_EQ(std::get<Skipped>(HostMsg::decode(newer).value()).variant, 3);
  EXPECT_EQ(host("82 05 80"), HostMsg{HostMsg::Notice{}});
  // Notice number 9 is unknown, so the outer message arrives with no notice in it, the same as for
  // an empty array.
  EXPECT_EQ(host("82 05 81 82 09 80"), HostMsg{HostMsg::Notice{}});
  EXPECT_EQ(host("82 05 81 82 07 81 F5"), (HostMsg{HostMsg::Notice{Notice{Notice::Awdl{true}}}}));

  // The cursor reference may be missing; when present it is a nested pair, so 82 03 05 gives {3,
  // 5}.
  EXPECT_EQ(host("82 07 81 01"), (HostMsg{HostMsg::Cursor{CursorVisibility::Visible, std::nullopt}}));
  EXPECT_EQ(host("82 07 82 02 82 03 05"),
            (HostMsg{HostMsg::Cursor{CursorVisibility::InFrame, CursorRef{3, 5}}}));
  EXPECT_EQ(std::get<HostMsg::Cursor>(host("82 07 81 04").value).visibility,
            static_cast<CursorVisibility>(4));

  // The encoder info has five elements and no stream. It reads as stream 0, and encoding leaves it
  // out again, so the bytes match.
  const auto encoder = host("82 06 81 85 00 61 6E F5 19 07 80 19 04 38");
  EXPECT_EQ(std::get<HostMsg::Encoder>(encoder.value).info.stream, 0);
  EXPECT_EQ(encoded_hex(encoder), "82 06 81 85 00 61 6E F5 19 07 80 19 04 38");

  const Bytes three = hex("83 01 80 80");
  EXPECT_EQ(HostMsg::decode(three).error().text(),
            "decode error at position 0: expected enum (2-element array)");
  EXPECT_EQ(std::get<HostMsg::Bye>(host("82 09 81 07").value).reason, static_cast<ByeReason>(7));
  // A 2 × 2 image with 15 bytes still decodes; the controller drops it.
  EXPECT_EQ(std::get<HostMsg::CursorImage>(
                host("82 0A 82 82 03 05 85 02 02 00 00 4F " + to_hex(Bytes(15, 1))).value)
                .image.rgba.size(),
            15u);
}

TEST(HostMessages, HelloOfOlderAndNewerHosts) {
  // Codec 9 has no enumerator; it is here to prove that an unknown entry in the list survives the
  // round trip.
  HostHello hello{.hostname = "h", .os = "o", .version = "1", .displays = {{0, "d", -1, 0, 1920, 1080, true}},
                  .current_display = 0, .codecs = {Codec::H264, static_cast<Codec>(9)},
                  .platform = Platform::Linux, .touch = false,
                  .actions = {SystemAction::Home}, .shown = {0, 1}, .max_streams = 2};
  const std::string bytes = encoded_hex(HostMsg{HostMsg::Hello{hello}});
  EXPECT_EQ(bytes.substr(0, 8), "82 01 81");
  EXPECT_EQ(host(bytes), HostMsg{HostMsg::Hello{hello}});
  // Nine fields from an older host: shown empty, max_streams 0.
  auto old = decoded_hex<HostHello>("89 61 68 61 6F 61 31 80 00 80 02 F4 80");
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_TRUE(old->shown.empty());
  EXPECT_EQ(old->max_streams, 0);
  // The nine fields read come back as eleven (8B): the empty list and the 0 are written out, not
  // dropped as defaults.
  EXPECT_EQ(encoded_hex(*old), "8B 61 68 61 6F 61 31 80 00 80 02 F4 80 80 00");
  // Eight elements are too few: `actions`, the ninth, is required, unlike the two after it.
  EXPECT_EQ(decoded_hex<HostHello>("88 61 68 61 6F 61 31 80 00 80 02 F4").error().message,
            "HostHello::actions");
  EXPECT_EQ(encoded_hex(HostMsg{HostMsg::Displays{{}, 1, {}}}), "82 04 83 80 01 80");
}

TEST(HostMessages, LanesAndQueueClasses) {
  struct Case {
    HostMsg msg;
    LaneKind lane;
    QueueKind kind;
    std::uint8_t slot;
  };
  // Displays and Cursor share the kind Latest but have slots 0 and 1, which keeps them apart. As
  // with controller messages, a File's lane follows its content.
  const Case cases[] = {
      {{HostMsg::Hello{}}, LaneKind::control(), QueueKind::Keyed, 0},
      {{HostMsg::Displays{}}, LaneKind::control(), QueueKind::Latest, 0},
      {{HostMsg::Cursor{}}, LaneKind::control(), QueueKind::Latest, 1},
      {{HostMsg::Clipboard{"x"}}, LaneKind::bulk(), QueueKind::Plain, 0},
      {{HostMsg::CursorImage{}}, LaneKind::bulk(), QueueKind::Plain, 0},
      {{HostMsg::File{FileMsg{FileMsg::Listing{}}}}, LaneKind::bulk(), QueueKind::Plain, 0},
      {{HostMsg::File{FileMsg{FileMsg::Credit{}}}}, LaneKind::control(), QueueKind::Plain, 0},
      {{HostMsg::File{}}, LaneKind::control(), QueueKind::Plain, 0},
      {{HostMsg::Bye{ByeReason::Kicked}}, LaneKind::control(), QueueKind::Plain, 0},
  };
  for (const auto& c : cases) {
    const HostFrame f = encode_frame(c.msg);
    EXPECT_EQ(f.lane, c.lane) << to_text(c.msg);
    EXPECT_EQ(f.kind, c.kind) << to_text(c.msg);
    EXPECT_EQ(f.slot, c.slot) << to_text(c.msg);
    // The frame must leave at least kSealRoom bytes of spare capacity, so that many can be
    // appended without reallocation.
    EXPECT_GE(f.frame.capacity() - f.frame.size(), kSealRoom) << to_text(c.msg);
    // The 4 is the length prefix in front of the body.
    EXPECT_EQ(f.frame.size() - 4, encode_to_bytes(c.msg).size());
  }
  EXPECT_EQ(check_lane(HostMsg{HostMsg::Clipboard{"x"}}, LaneKind::control()).error().message(),
            "a message on the wrong lane");
}

TEST(HostMessages, TextForms) {
  EXPECT_EQ(Notice{Notice::CaptureFailed{"x"}}.text_form(), "captureFailed");
  EXPECT_EQ(Notice{Notice::WindowsToGo{}}.text_form(), "windowsToGo");
  EXPECT_EQ(mic_state_name(MicState::SteamMissing), "steamMissing");
  // A state without a name falls back to its number as text.
  EXPECT_EQ(mic_state_name(static_cast<MicState>(12)), "12");
  EXPECT_EQ(privacy_state_name(PrivacyState::NotAllowed), "notAllowed");
  EXPECT_EQ(platform_name(Platform::Ios), "ios");
  EXPECT_EQ(codec_name(Codec::AV1), "av1");
}

}  // namespace
}  // namespace quillet::proto

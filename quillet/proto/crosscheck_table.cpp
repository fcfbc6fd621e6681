/*
 * Produces two tables for checking the wire format: named encodings of fixed sample values, and
 * decoders looked up by type name. Each decoder takes bytes, decodes them, encodes the result
 * again and reports the outcome as one line of text, so results can be compared as plain strings.
 * The samples are built in groups that append to one list, in a fixed order. Nothing here depends
 * on time or chance, so each call gives the same names and values in the same order.
 */
#include "quillet/proto/crosscheck_table.hpp"

#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/datagram.hpp"
#include "quillet/proto/handshake.hpp"
#include "quillet/proto/host_msg.hpp"
#include "quillet/proto/relay_msg.hpp"
#include "quillet/proto/schema_test_types.hpp"
#include "quillet/proto/test_hex.hpp"

namespace quillet::proto::crosscheck {
namespace {

using namespace testing;

template <class T>
std::string roundtrip(ByteView input) {
  // Re-encoding the decoded value, rather than echoing the input, shows what the decoder
  // understood: a field it dropped or altered changes the hexadecimal text.
  auto v = decode<T>(input);
  if (!v) return "error " + v.error().text();
  return "ok " + to_hex(encode_to_bytes(*v));
}

template <class T>
std::string roundtrip_message(ByteView input) {
  // Unlike roundtrip, this has a third outcome. A message the decoder passes over is reported as
  // "skip" with its variant number, or "skip none" when no number is known, so it stays distinct
  // from an error.
  auto v = decode_message<T>(input);
  if (!v) return "error " + v.error().text();
  if (const auto* s = std::get_if<Skipped>(&*v))
    return "skip " + (s->variant ? std::to_string(*s->variant) : std::string("none"));
  // The get cannot throw here, since the Skipped alternative has already returned.
  return "ok " + to_hex(encode_to_bytes(std::get<T>(*v)));
}

// Repeats one byte sixteen times, so each secret is easy to recognise in the output:
// secret_of(0xAA) is sixteen bytes of aa.
RelaySecret secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b;
  b.fill(fill);
  return RelaySecret(std::span<const std::uint8_t, 16>(b));
}

void add_relay_messages(std::vector<std::pair<std::string, Bytes>>& out);
void add_session_messages(std::vector<std::pair<std::string, Bytes>>& out);
void add_handshake_messages(std::vector<std::pair<std::string, Bytes>>& out);

// T is deduced from the argument, and that decides what is encoded. A message must therefore be
// passed in its outer type, as in SR{SR::Rekey{...}}; the bare inner struct would be a different
// type.
template <class T>
void add(std::vector<std::pair<std::string, Bytes>>& out, std::string name, const T& v) {
  out.emplace_back(std::move(name), encode_to_bytes(v));
}

// Samples of the hello, the requests to the server and the server's messages. Where a field is
// optional, there is mostly one sample without it and one with it, so that both forms of the
// encoding are covered.
void add_relay_messages(std::vector<std::pair<std::string, Bytes>>& out) {
  using SR = ServerRequest;
  using SM = ServerMsg;
  const SocketAddr v4{SocketAddrV4{{10, 0, 0, 2}, 1}};
  std::array<std::uint8_t, 16> loopback6{};
  // The last of the sixteen bytes set to 1 makes the IPv6 loopback address, ::1.
  loopback6[15] = 1;
  add(out, "hello", PeerHello{PROTOCOL_VERSION, PeerRole::Host, "PC", "W"});
  // The cast puts a bare number into the enum, and both strings are empty.
  add(out, "hello_unknown_role", PeerHello{PROTOCOL_VERSION, static_cast<PeerRole>(5), "", ""});
  add(out, "register", SR{SR::Register{std::nullopt, true, false}});
  // Differs from the sample above in the credentials and in the last flag, which is now set.
  add(out, "register_credentials", SR{SR::Register{Credentials{123456, secret_of(1)}, true, true}});
  add(out, "connect", SR{SR::Connect{5, 123456, std::nullopt, {1}}});
  add(out, "connect_resume", SR{SR::Connect{5, 1, secret_of(2), {}}});
  add(out, "reserved", SR{SR::Reserved{}});
  add(out, "rekey", SR{SR::Rekey{secret_of(0xAA)}});
  add(out, "registered", SM{SM::Registered{123456, secret_of(3)}});
  // Three forms of one message: neither optional set, then only the reason, then only the grant.
  add(out, "connect_result", SM{SM::ConnectResult{5, std::nullopt, std::nullopt}});
  add(out, "connect_result_reason", SM{SM::ConnectResult{5, std::nullopt, 3}});
  add(out, "connect_result_grant",
      SM{SM::ConnectResult{5, SessionGrant{1, "h", "o", secret_of(0x11), v4}, std::nullopt}});
  // The same loopback bytes are used twice, once as an address alone and once with port 443.
  add(out, "incoming_v6",
      SM{SM::Incoming{5, Peer{"A", IpAddr{IpAddr::V6{loopback6}}},
                      SocketAddr{SocketAddrV6{loopback6, 443}}, {}}});
  add(out, "host_online", SM{SM::HostOnline{7}});
  add(out, "rekeyed", SM{SM::Rekeyed{secret_of(4)}});
}

// Samples of what controller and host send each other in a session: messages, datagrams, the intro
// and file transfer records. Values that recur, such as the offer and the quality settings, are
// built once so that the samples around them differ only in the wrapping.
void add_session_messages(std::vector<std::pair<std::string, Bytes>>& out) {
  using CM = ControllerMsg;
  using HM = HostMsg;
  using IE = InputEvent;
  const DirectOffer offer{7, {SocketAddr{SocketAddrV4{{10, 0, 0, 1}, 443}}}, {}};
  const QualitySettings q60{60, 8000, 1080, true, Codec::H264, false};
  // One message with ten events checks that a list of mixed variants keeps its order. The two
  // moves differ only in the last field, 0 against 1, and the button number 9 is cast in.
  add(out, "input", CM{CM::Input{123456, {IE{IE::MouseMove{0.5f, 0.25f, 0}}, IE{IE::MouseMove{0.5f, 0.25f, 1}},
                                          IE{IE::MouseDelta{-3, 5}}, IE{IE::MouseButton{static_cast<MouseButton>(9), false}},
                                          IE{IE::Wheel{0, -120}}, IE{IE::Key{"KeyA", true}}, IE{IE::Text{"x"}},
                                          IE{IE::ReleaseAll{}}, IE{IE::Touch{1, TouchPhase::Down, 0.5f, 0.5f}},
                                          IE{IE::System{SystemAction::Home}}}}});
  add(out, "settings", CM{CM::Settings{q60}});
  // draw_cursor is described with omit_default, so this sample sets it to true while the one above
  // leaves it at its default. The keyframe and intro pairs below do the same for stream and
  // privacy.
  add(out, "settings_cursor", CM{CM::Settings{{30, 3000, 0, false, Codec::H265, true}}});
  add(out, "keyframe", CM{CM::RequestKeyframe{300, 0}});
  add(out, "keyframe_stream", CM{CM::RequestKeyframe{300, 2}});
  add(out, "select_display", CM{CM::SelectDisplay{1}});
  add(out, "controller_clipboard", CM{CM::Clipboard{"x"}});
  add(out, "audio", CM{CM::Audio{true}});
  add(out, "controller_direct", CM{CM::Direct{offer}});
  add(out, "controller_mic", CM{CM::Mic{false}});
  // max_short is described with keep_default instead; the list holds one view with the default 0
  // and one with 720.
  add(out, "view", CM{CM::View{{{0, 0}, {1, 720}}}});
  // The optional file message is empty here and filled in the next sample.
  add(out, "controller_file_none", CM{CM::File{}});
  add(out, "controller_file_fetch",
      CM{CM::File{FileMsg{FileMsg::Fetch{7, 3, {"a", "b.txt"}, 0, 100, std::nullopt, 65536}}}});
  add(out, "controller_privacy", CM{CM::Privacy{true}});
  // The intro is not a variant of ControllerMsg, so it is passed bare.
  add(out, "intro", ControllerIntro{1, "n", "o", q60, true, {{0, 0}}, false});
  add(out, "intro_privacy", ControllerIntro{1, "n", "o", q60, false, {}, true});
  add(out, "video_report", VideoReport{3, 1});
  add(out, "ping", ControllerDatagram{ControllerDatagram::Ping{0}});
  add(out, "ack", ControllerDatagram{ControllerDatagram::Ack{7, 1000, 0}});
  add(out, "ack_stream", ControllerDatagram{ControllerDatagram::Ack{7, 1000, 2}});
  add(out, "echo", ControllerDatagram{ControllerDatagram::Echo{24}});
  add(out, "lost_stream", ControllerDatagram{ControllerDatagram::Lost{5, 3}});
  add(out, "report", ControllerDatagram{ControllerDatagram::Report{VideoReport{3, 1}, 0}});
  add(out, "pong", HostDatagram{HostDatagram::Pong{1}});
  // 70000 is above 65535 and does not fit in 16 bits.
  add(out, "probe", HostDatagram{HostDatagram::Probe{70000}});
  // One entry of each of three kinds. The link alone has the last text field, and the directory
  // alone has the optional number before it.
  add(out, "offer", FileMsg{FileMsg::Offer{1, {FileEntry{{"x"}, FileKind::File, 5},
                                               FileEntry{{"l"}, FileKind::Link, 0, std::nullopt, "t"},
                                               FileEntry{{"d"}, FileKind::Dir, 0, 1700}}}});
  add(out, "listing_next", FileMsg{FileMsg::Listing{9, {}, 1000, std::nullopt}});
  add(out, "listing_error", FileMsg{FileMsg::Listing{9, {}, std::nullopt, FileError::NotFound}});
  add(out, "list", FileMsg{FileMsg::List{1, 2, {"d"}, true, 0}});
  // FileError names 0 to 9, so 42 checks that an unnamed number is carried through.
  add(out, "failed", FileMsg{FileMsg::Failed{7, static_cast<FileError>(42)}});
  // The codec list mixes a named value with 9, which Codec does not name; the display starts at a
  // negative x.
  add(out, "host_hello",
      HM{HM::Hello{HostHello{"h", "o", "1", {{0, "d", -1, 0, 1920, 1080, true}}, 0,
                             {Codec::H264, static_cast<Codec>(9)}, Platform::Linux, false,
                             {SystemAction::Home}, {0, 1}, 2}}});
  add(out, "displays", HM{HM::Displays{{{1, "e", 1920, -5, 800, 600, false}}, 1, {}}});
  // Three levels of content: no notice at all, a notice with fields, and a notice whose variant
  // has none.
  add(out, "notice_none", HM{HM::Notice{}});
  add(out, "notice", HM{HM::Notice{Notice{Notice::MissingPermissions{true, false}}}});
  add(out, "notice_empty", HM{HM::Notice{Notice{Notice::Wayland{}}}});
  add(out, "encoder", HM{HM::Encoder{{Codec::H264, "n", true, 1920, 1080, 0}}});
  add(out, "encoder_stream", HM{HM::Encoder{{Codec::AV1, "n", false, 1, 2, 1}}});
  add(out, "cursor", HM{HM::Cursor{CursorVisibility::Visible, std::nullopt}});
  add(out, "cursor_ref", HM{HM::Cursor{CursorVisibility::InFrame, CursorRef{3, 5}}});
  add(out, "host_clipboard", HM{HM::Clipboard{"x"}});
  add(out, "bye", HM{HM::Bye{static_cast<ByeReason>(7)}});
  // 2 by 2 pixels at four bytes each need the 16 bytes. The parentheses matter: Bytes(16, 1) is
  // sixteen ones, while braces would make the two bytes 16 and 1.
  add(out, "cursor_image", HM{HM::CursorImage{{3, 5}, {2, 2, 0, 1, Bytes(16, 1)}}});
  add(out, "host_direct", HM{HM::Direct{offer}});
  add(out, "host_mic", HM{HM::Mic{MicState::SteamMissing, std::nullopt}});
  add(out, "host_mic_detail", HM{HM::Mic{MicState::Failed, "x"}});
  // The same listing as "listing_next" above, now wrapped in a host message.
  add(out, "host_file", HM{HM::File{FileMsg{FileMsg::Listing{9, {}, 1000, std::nullopt}}}});
  add(out, "host_privacy", HM{HM::Privacy{PrivacyState::On, std::nullopt}});
}

// Samples of the handshake records, again with the optional fields both absent and present.
void add_handshake_messages(std::vector<std::pair<std::string, Bytes>>& out) {
  // 33 bytes, the first 0x41 and the rest zero.
  Bytes pairing(33, 0);
  pairing[0] = 0x41;
  add(out, "init_known", HandshakeInit{HandshakePattern::Known, std::nullopt, {1}});
  add(out, "init_pairing", HandshakeInit{HandshakePattern::Pairing, pairing, {}});
  add(out, "answer_first", HostAnswer{std::nullopt, std::nullopt, Bytes{1}, Bytes{2}});
  // A refusal number cast in directly, with the remaining fields left empty.
  add(out, "answer_refusal", HostAnswer{static_cast<HandshakeRefusal>(9), {}, {}, {}});
  add(out, "finish", HandshakeFinish{{7}});
  add(out, "verdict", HostVerdict{1, std::nullopt});
  add(out, "verdict_refusal", HostVerdict{1, VerdictRefusal::PairingRequired});
  add(out, "confirm", HandshakeConfirm{});
}

}  // namespace

// Builds the list anew on each call: first the test types that exercise the schema itself, then
// the relay, session and handshake groups. Later groups only append, so the order of these calls
// is the order of the result.
std::vector<std::pair<std::string, Bytes>> encoded_values() {
  std::vector<std::pair<std::string, Bytes>> out;
  // The integers stand at the ends of their ranges. The smallest 64-bit value is written as a
  // subtraction because 9223372036854775808 does not fit a signed 64-bit literal. The text holds a
  // two-byte UTF-8 character.
  add(out, "scalars", Scalars{255, 65535, 4294967295u, 18446744073709551615ull, -32768, -2147483648,
                              -9223372036854775807 - 1, true, 0.5f, "h\xC3\xA9", {0, 255}, {10, 0, 0, 1}});
  // Small values for the same fields, with empty text and data; 256 and 65536 are the first
  // numbers that no longer fit in one and in two bytes.
  add(out, "scalars_small", Scalars{0, 24, 256, 65536, 23, -24, -25, false, -1.5f, "", {}, {}});
  add(out, "sample", Sample{.id = 7, .data = {0x61, 0x62}});
  // Only the first token byte is 1; the initialiser leaves the other fifteen at zero.
  add(out, "sample_note", Sample{.id = 7, .token = std::array<std::uint8_t, 16>{1}, .data = {}, .note = "n"});
  // Members not named in the initialiser keep their defaults, so this and the next sample show the
  // same struct with and without its later fields set.
  add(out, "flags_default", Flags{.after = 300});
  add(out, "flags_set", Flags{.after = 300, .stream = 2, .extra = true});
  add(out, "circle", Shape{Shape::Circle{5, static_cast<Colour>(9)}});
  add(out, "empty", Shape{Shape::Empty{}});
  add(out, "ip", Shape{Shape::Ip{{10, 0, 0, 1}}});
  add(out, "holder", Holder{.shape = Shape{Shape::Empty{}},
                            .after = 1,
                            .events = {Event{Event::Move{0.25f}}, Event{Event::Nest{Shape{Shape::Ip{{1, 2, 3, 4}}}}}},
                            .event = Event{Event::Move{1.0f}}});
  add(out, "answer", Answer{.refusal = 4, .pairing = Bytes{0x42}, .noise = {1, 2}});
  add(out, "answer_min", Answer{.noise = {}});
  add_relay_messages(out);
  add_session_messages(out);
  add_handshake_messages(out);
  return out;
}

// Keys are type names, not the sample names of encoded_values. Types that can be passed over as a
// whole message use roundtrip_message; the others, the two datagram types among them, use
// roundtrip and report only "ok" or "error".
const std::map<std::string, std::function<std::string(ByteView)>>& decoders() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. As the map is const, look names up with find or at; operator[] does not compile.
  static const std::map<std::string, std::function<std::string(ByteView)>> table{
      {"Scalars", roundtrip<Scalars>},
      {"Sample", roundtrip<Sample>},
      {"Flags", roundtrip<Flags>},
      {"Shape", roundtrip_message<Shape>},
      {"Holder", roundtrip<Holder>},
      {"Answer", roundtrip<Answer>},
      {"ServerHello", roundtrip<ServerHello>},
      {"ServerMsg", roundtrip_message<ServerMsg>},
      {"ServerRequest", roundtrip_message<ServerRequest>},
      {"ControllerMsg", roundtrip_message<ControllerMsg>},
      {"ControllerIntro", roundtrip<ControllerIntro>},
      {"HostMsg", roundtrip_message<HostMsg>},
      {"ControllerDatagram", roundtrip<ControllerDatagram>},
      {"HostDatagram", roundtrip<HostDatagram>},
      {"HandshakeInit", roundtrip<HandshakeInit>},
      {"HostAnswer", roundtrip<HostAnswer>},
      {"HandshakeFinish", roundtrip<HandshakeFinish>},
      {"HostVerdict", roundtrip<HostVerdict>},
      {"HandshakeConfirm", roundtrip<HandshakeConfirm>},
  };
  return table;
}

}  // namespace quillet::proto::crosscheck

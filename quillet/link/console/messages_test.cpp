/*
 * Compares the JSON text of messages with exact expected strings. The messages function builds one
 * value for each name in a shared fixture file, and the first test holds both sides against each
 * other, names and texts. The others cover what is easier to state in code: each kind of problem,
 * texts that aren't UTF-8, and how floats are printed. Since whole strings are compared, a change
 * in member order or spacing fails as well as a wrong value.
 */
#include "quillet/link/console/messages.hpp"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "quillet/link/console/testing/fixtures.hpp"

namespace quillet::link::console {
namespace {

using nlohmann::json;
using proto::Problem;
using M = ConsoleMessage;
using E = SessionEvent;

M event(std::uint32_t ch, E::Hello e) { return M{M::Event{ch, E{std::move(e)}}}; }
template <class T>
M event(std::uint32_t ch, T e) {
  return M{M::Event{ch, E{std::move(e)}}};
}
M notice(proto::Notice n) { return event(1, E::Notice{std::move(n)}); }

proto::DisplayInfo display(std::uint8_t i, std::string name, std::int32_t x, std::int32_t y, std::uint32_t w,
                           std::uint32_t h, bool primary) {
  return {i, std::move(name), x, y, w, h, primary};
}

// Every message of the shared fixture, by name.
std::map<std::string, M> messages() {
  // Goes into the statistics to show that a float which is not a number comes out as null.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The members are added out of order on purpose. A generic JSON object keeps its keys sorted, so
  // they are written as code, hostKey, nested, sid, and inside nested a comes before b.
  json sorted = json::object();
  sorted["sid"] = 4294967295u;
  sorted["nested"] = json{{"b", "é"}, {"a", json::array({1, -2, 0.5, true, nullptr})}};
  sorted["hostKey"] = "ab";
  sorted["code"] = "012 345";
  // Mixes named values with numbers that have no name, such as codec 3 and action 12, and places
  // the second display at negative coordinates, to the left of the first and above it.
  proto::HostHello hello{.hostname = "studio",
                         .os = "Debian GNU/Linux 12",
                         .version = "0.4.1",
                         .displays = {display(0, "DP-1", 0, 0, 1920, 1080, true),
                                      display(1, "HDMI-1", -1280, -200, 1280, 720, false)},
                         .current_display = 0,
                         .codecs = {proto::Codec::H264, proto::Codec::H265, proto::Codec::AV1, proto::Codec{3}},
                         .platform = proto::Platform::Linux,
                         .touch = false,
                         .actions = {proto::SystemAction::Back, proto::SystemAction::VolumeDown, proto::SystemAction{12}},
                         .shown = {0, 1},
                         .max_streams = 4};
  // All lists and texts are left at their defaults. Platform 7 lies past the five names, so it is
  // written as a number.
  proto::HostHello empty_hello{.platform = proto::Platform{7}, .touch = true};
  using N = proto::Notice;
  // Most entries sit at an edge. The offset 4294967296 is one more than 32 bits can hold, and
  // channel 4294967294 is just below the 32-bit limit. The unnamed states lie past their tables:
  // mic 9 with eight names, privacy 6 with six, the first number without one. The clipboard text
  // has quotes, a backslash, control characters, and characters of two, three and four UTF-8
  // bytes.
  return {
      {"replyOkNull", M{M::Reply{3, json(nullptr)}}},
      {"replyOkEmptyObject", M{M::Reply{4, json::object()}}},
      {"replyOkSorted", M{M::Reply{5, sorted}}},
      {"replyErrNoSession", M{M::Reply{6, Problem::of(Problem::Kind::NoSession)}}},
      {"replyErrIncompatible", M{M::Reply{7, Problem::incompatible(7, 5)}}},
      {"replyErrFailed", M{M::Reply{0, Problem::failed("too many pending connections")}}},
      {"serverConnecting", M{M::Server{{ServerState::Kind::connecting, std::nullopt}}}},
      {"serverConnected", M{M::Server{{ServerState::Kind::connected, std::nullopt}}}},
      {"serverDisconnected", M{M::Server{{ServerState::Kind::disconnected, Problem::server_lost("timed out")}}}},
      {"serverDisconnectedEmptyDetail",
       M{M::Server{{ServerState::Kind::disconnected, Problem::server_unreachable("")}}}},
      {"hostOnline", M{M::HostOnline{12345}}},
      {"fileList", M{M::FileList{1, {"photos", "2024"}}}},
      {"fileListRoot", M{M::FileList{2, {}}}},
      {"fileRead", M{M::FileRead{3, {"a.txt"}, 4294967296ULL, 1048576}}},
      {"eventHello", event(1, E::Hello{hello})},
      {"eventHelloEmpty", event(2, E::Hello{empty_hello})},
      {"eventEncoder", event(1, E::Encoder{{proto::Codec::H264, "OpenH264", false, 1280, 720, 1}})},
      {"eventEncoderUnnamedCodec", event(1, E::Encoder{{proto::Codec{3}, "x", true, 0, 0, 0}})},
      {"eventDisplays", event(3, E::Displays{{display(0, "DP-1", 0, 0, 1920, 1080, true)}, 0, {0}})},
      {"eventDisplaysEmpty", event(3, E::Displays{})},
      {"eventStats", event(1, StatsFigures{0.1f, 4000.5f, 12.25f, 1.5f, 0, 1920, 1080, 12345, true})},
      {"eventStatsUnknown", event(1, StatsFigures{nan, 0, std::nullopt, std::nullopt, nan, 0, 0, 0, false})},
      {"eventNoticeNoDisplays", notice(N{N::NoDisplays{}})},
      {"eventNoticeWayland", notice(N{N::Wayland{}})},
      {"eventNoticeCaptureFailed", notice(N{N::CaptureFailed{"the X server went away"}})},
      {"eventNoticeCaptureRecovered", notice(N{N::CaptureRecovered{}})},
      {"eventNoticeAudioFailed", notice(N{N::AudioFailed{"no sound server"}})},
      {"eventNoticeAudioRecovered", notice(N{N::AudioRecovered{}})},
      {"eventNoticeMissingPermissions", notice(N{N::MissingPermissions{true, false}})},
      {"eventNoticeAwdl", notice(N{N::Awdl{true}})},
      {"eventNoticeWindowsToGo", notice(N{N::WindowsToGo{}})},
      {"eventClipboardEscapes",
       event(1, E::Clipboard{"say \"hi\" \\ there\n\t\r\b\f\x01\x1f\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f/"})},
      {"eventClipboardFiles",
       event(1, E::ClipboardFiles{3,
                                  {{{"dir", "a.txt"}, proto::FileKind::File, 10, 1700000000000ULL, std::nullopt},
                                   {{"latest"}, proto::FileKind::Link, 0, std::nullopt, "dir/a.txt"},
                                   {{"odd"}, proto::FileKind{7}, 0, std::nullopt, std::nullopt}}})},
      {"eventClipboardFilesEmpty", event(1, E::ClipboardFiles{})},
      {"eventFileError", event(1, E::FileError{"a.txt", proto::FileError::TooLarge})},
      {"eventFileErrorUnnamed", event(1, E::FileError{"b", proto::FileError{12}})},
      {"eventMicReady", event(1, E::Mic{proto::MicState::Ready, std::nullopt})},
      {"eventMicSetupFailed", event(1, E::Mic{proto::MicState::SetupFailed, "no module"})},
      {"eventMicUnnamed", event(1, E::Mic{proto::MicState{9}, std::nullopt})},
      {"eventPrivacyOn", event(1, E::Privacy{proto::PrivacyState::On, std::nullopt})},
      {"eventPrivacyNotAllowed", event(1, E::Privacy{proto::PrivacyState::NotAllowed, "the configuration forbids it"})},
      {"eventPrivacyUnnamed", event(1, E::Privacy{proto::PrivacyState{6}, std::nullopt})},
      {"eventClosed", event(4294967294u, E::Closed{Problem::of(Problem::Kind::HostEnded), false})},
      {"eventClosedRetry", event(1, E::Closed{Problem::peer_incompatible(2, 3), true})},
  };
}

TEST(ConsoleMessages, WrittenExactlyAsTheSharedFixtureSays) {
  const json fixture = testing::load_fixture("messages.json");
  const auto values = messages();
  for (const auto& [name, text] : fixture.items()) {
    const auto it = values.find(name);
    // Reported and skipped, so that one missing name doesn't hide the results of the rest and the
    // end iterator is never read.
    if (it == values.end()) {
      ADD_FAILURE() << "no message for " << name;
      continue;
    }
    EXPECT_EQ(console_message_text(it->second), text.get<std::string>()) << name;
  }
  // The other direction: a message added above without its line in the fixture would otherwise go
  // unchecked.
  for (const auto& [name, _] : values) EXPECT_TRUE(fixture.contains(name)) << name << " is not in the fixture";
}

TEST(ConsoleMessages, ProblemsAsTheirOwnJson) {
  // Runs through the kinds by number, so a new kind is covered as soon as kKindCount includes it.
  for (std::size_t k = 0; k < Problem::kKindCount; ++k) {
    Problem p = Problem::of(static_cast<Problem::Kind>(k));
    // The quotes make sure that the detail is escaped the same way on both paths.
    p.detail = "d \"q\"";
    p.first = 7;
    p.second = 65535;
    // A kind that carries no detail gets an empty one, while the two numbers stay set for every
    // kind.
    if (!p.has_detail()) p.detail.clear();
    const auto text = console_message_text(M{M::Reply{1, p}});
    // The problem's own text is set into the reply by hand, so the writer used for messages and
    // to_json_text must agree to the byte.
    EXPECT_EQ(text, R"({"type":"reply","id":1,"err":)" + p.to_json_text() + "}") << k;
  }
}

TEST(ConsoleMessages, TextThatIsNotUtf8CantBeWritten) {
  // The byte 0xff never occurs in UTF-8.
  EXPECT_FALSE(console_message_text(event(1, E::Clipboard{"a\xff"})));
  // 0xc3 opens a two-byte character whose second byte is absent. It sits inside a generic value,
  // so texts in there are checked too.
  EXPECT_FALSE(console_message_text(M{M::Reply{1, json{{"k", "\xc3"}}}}));
  EXPECT_FALSE(console_message_text(M{M::FileList{1, {"\xed\xa0\x80"}}})) << "a surrogate";
  // A well-formed four-byte character passes, so the refusals above aren't simply for bytes
  // outside ASCII.
  EXPECT_TRUE(console_message_text(M{M::FileList{1, {"\xf0\x9f\x98\x80"}}}));
}

TEST(ConsoleMessages, FloatsShortestAndNonFiniteAsNull) {
  const auto stats = [](float fps) {
    return session_event_text(E{StatsFigures{.fps = fps}}).value();
  };
  // The comma belongs to the search: 0.1f widened to a double would print as 0.10000000149011612,
  // which "0.1," doesn't match.
  EXPECT_NE(stats(0.1f).find(R"("fps":0.1,)"), std::string::npos);
  EXPECT_NE(stats(1e30f).find(R"("fps":1e+30,)"), std::string::npos);
  EXPECT_NE(stats(-std::numeric_limits<float>::infinity()).find(R"("fps":null,)"), std::string::npos);
  // 16777216 is 2 to the power of 24; a whole number is written without a fraction or an exponent.
  EXPECT_NE(stats(16777216.0f).find(R"("fps":16777216,)"), std::string::npos);
}

}  // namespace
}  // namespace quillet::link::console

/*
 * Checks read_request and read_id on literal JSON texts: defaults, the choice between calls and
 * commands, file calls, and the wording and position of errors. The helpers read and failure each
 * assert the outcome they expect, so a test states just the details.
 */
#include "quillet/link/console/request.hpp"

#include <gtest/gtest.h>

namespace quillet::link::console {
namespace {

// EXPECT_TRUE doesn't stop the test. After a failure the caller gets a default Request, which
// holds a Call with AppInfo, so asking std::get for another type then throws.
Request read(std::string_view text) {
  auto r = read_request(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : Request{};
}

// The text includes the position. An unexpected success gives an empty string as well as a failed
// check.
std::string failure(std::string_view text) {
  auto r = read_request(text);
  EXPECT_FALSE(r) << text;
  return r ? "" : r.error().text();
}

TEST(ConsoleRequest, AConnectWithCodeAndChannelCarriesEveryDefault) {
  const auto r = read(R"({"cmd":"connect","code":"123 456","ch":1})");
  EXPECT_FALSE(r.id);
  const auto& c = std::get<Call::Connect>(std::get<Call>(r.body).value);
  EXPECT_EQ(c.code, "123 456");
  EXPECT_EQ(c.ch, 1u);
  EXPECT_EQ(c.settings, (proto::QualitySettings{30, 4000, 1080, true, proto::Codec::H264, false}));
  EXPECT_FALSE(c.audio || c.privacy || c.clipboard);
  EXPECT_TRUE(c.view.empty());
  EXPECT_FALSE(c.resume || c.host_key || c.pairing);
}

TEST(ConsoleRequest, TheResumeTokenIsSixteenBytesOrNone) {
  // 255 is the largest value a byte holds, and it sits at the last index, so a copy that stopped
  // short would show.
  std::string sixteen = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";
  const auto r = read(R"({"id":1,"cmd":"connect","code":"1","ch":2,"resume":)" + sixteen + "}");
  const auto& c = std::get<Call::Connect>(std::get<Call>(r.body).value);
  ASSERT_TRUE(c.resume);
  EXPECT_EQ(c.resume->data()[15], 255);
  EXPECT_FALSE(std::get<Call::Connect>(std::get<Call>(read(R"({"cmd":"connect","code":"1","ch":2,"resume":null})").body).value).resume);
  // 15 and 17 bytes miss the length, and 256 doesn't fit a byte. The precise cause is dropped with
  // the failed attempt, so just the kNoVariant prefix is compared.
  for (std::string bad : {"[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]",
                          "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]"}) {
    EXPECT_EQ(failure(R"({"id":1,"cmd":"connect","code":"1","ch":2,"resume":)" + bad + "}").substr(0, kNoVariant.size()),
              kNoVariant)
        << bad;
  }
}

TEST(ConsoleRequest, CallsFirstThenCommands) {
  // 2 is in both tables (ping and keyframe); the call wins.
  const auto ping = read(R"({"id":5,"cmd":2})");
  EXPECT_TRUE(std::holds_alternative<Call::Ping>(std::get<Call>(ping.body).value));
  // 9 is past the 8 call names, so it can only be a command.
  const auto sync = read(R"({"id":6,"cmd":9,"sid":1,"enabled":true})");
  EXPECT_EQ(std::get<Command>(sync.body).sid, 1u);
  EXPECT_TRUE(std::get<Command::ClipboardSync>(std::get<Command>(sync.body).value).enabled);
  // 1 is tried as a connect first, which fails without "code".
  const auto settings = read(R"({"id":7,"cmd":1,"sid":2,"settings":[30,4000,1080,true,"av1"]})");
  EXPECT_EQ(std::get<Command::Settings>(std::get<Command>(settings.body).value).settings.codec, proto::Codec::AV1);
  const auto ack = read(R"({"cmd":"ack","sid":2,"seq":77})");
  const auto& a = std::get<Command::Ack>(std::get<Command>(ack.body).value);
  EXPECT_EQ(std::pair(a.seq, a.stream), std::pair(77u, std::uint8_t{0}));
  EXPECT_EQ(std::get<Command::Keyframe>(std::get<Command>(read(R"({"id":10,"cmd":"keyframe","sid":2})").body).value).stream, 0);
  // 13 is the first number past both tables, and column 25 is the closing brace of this
  // 25-character text.
  EXPECT_EQ(failure(R"({"id":1,"cmd":13,"sid":2})"), std::string(kNoVariant) + " at line 1 column 25");
}

TEST(ConsoleRequest, FileCalls) {
  // With both given, the reader keeps both; it doesn't drop the entries for the error.
  const auto listed = read(R"({"cmd":"fileListed","req":4,"entries":[{"path":["a"],"kind":"file","size":1}],"error":"io"})");
  const auto& l = std::get<Call::FileListed>(std::get<Call>(listed.body).value);
  EXPECT_EQ(l.error, proto::FileError::Io);
  EXPECT_EQ(l.entries.size(), 1u);
  const auto remote = read(R"({"cmd":"remoteRead","sid":1,"clip":2,"file":3,"req":4,"path":["a"],"size":9,"mtime":null,"offset":0,"len":9})");
  EXPECT_FALSE(std::get<Call::RemoteRead>(std::get<Call>(remote.body).value).mtime);
  // Only "len" is missing here; the check is the one inside failure.
  failure(R"({"cmd":"remoteRead","sid":1,"clip":2,"file":3,"req":4,"path":["a"],"size":9,"offset":0})");
}

TEST(ConsoleRequest, ErrorsOfTheEnvelope) {
  EXPECT_EQ(failure(R"({"id":1,"id":2,"cmd":"ping"})"), "duplicate field `id` at line 1 column 28");
  EXPECT_EQ(failure("[12]"), "invalid type: a sequence, expected struct Request at line 1 column 1");
  EXPECT_EQ(failure(R"({"id":-3,"cmd":"ping"})").substr(0, 14), "invalid value:");
  EXPECT_EQ(failure(""), "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0");
}

// An array gives an id only as its sole element, hence 12 for [12] but none for [12,"x"]. In the
// last case the repeated "a" is below the root, so it doesn't spoil the id, which is the largest
// 32-bit value.
TEST(ConsoleRequest, TheIdAloneAfterAFailure) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> id;
  } cases[] = {
      {R"({"id":8,"cmd":"settings"})", 8}, {"[12]", 12}, {R"([12,"x"])", std::nullopt}, {"[]", std::nullopt},
      {R"({"id":null})", std::nullopt},    {R"({"id":1,"id":1})", std::nullopt},       {R"({"id":"1"})", std::nullopt},
      {"{\"id\":1,", std::nullopt},        {"7", std::nullopt},  {R"({"id":4294967295,"x":{"a":1,"a":2}})", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(read_id(c.text), c.id) << c.text;
}

}  // namespace
}  // namespace quillet::link::console

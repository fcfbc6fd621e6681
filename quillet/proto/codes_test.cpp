/*
 * Checks the code, key, name and lane helpers by their results, and the cursor packet and
 * handshake prologue byte by byte. The byte strings are written out by hand, so a change of layout
 * shows up here even if the code stays consistent with itself. Lane delivery runs against a small
 * fake channel that records what it is sent. The tests share no state and can run in any order.
 */
#include "quillet/proto/codes.hpp"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "quillet/proto/cursor_packet.hpp"
#include "quillet/proto/handshake_pattern.hpp"
#include "quillet/proto/test_hex.hpp"

namespace quillet::proto {
namespace {

using testing::to_hex;

TEST(Codes, FormatCode) {
  EXPECT_EQ(format_code(0), "000 000");
  EXPECT_EQ(format_code(12345), "012 345");
  EXPECT_EQ(format_code(123456), "123 456");
  // A seventh digit joins the second group; nothing is cut off.
  EXPECT_EQ(format_code(1234567), "123 4567");
}

TEST(Codes, RandomCodesAreSixDigitsCoveringEveryDigitInEveryPlace) {
  std::vector<std::set<char>> seen(6);
  // With 2000 uniform draws, the chance that a given place never shows a given digit is 0.9 to the
  // power 2000, about 1 in 10^91, so the coverage check below does not fail by chance.
  for (int i = 0; i < 2000; ++i) {
    const std::string c = random_code();
    ASSERT_EQ(c.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
      ASSERT_TRUE(c[k] >= '0' && c[k] <= '9') << c;
      seen[k].insert(c[k]);
    }
  }
  for (const auto& s : seen) EXPECT_EQ(s.size(), 10u);
}

TEST(Codes, StripCodeSeparators) {
  EXPECT_EQ(strip_code_separators(" 123-456 "), "123456");
  // Empty input is a success with no digits, not a refusal, because the function checks no length.
  EXPECT_EQ(strip_code_separators(""), "");
  EXPECT_EQ(strip_code_separators("\t1\u00A02\u30003\u20284-5\u202F6"), "123456");
  EXPECT_EQ(strip_code_separators("123 45a"), std::nullopt);
  // Full-width digits are digits in Unicode but not in ASCII, and are refused.
  EXPECT_EQ(strip_code_separators("\uFF11\uFF12\uFF13"), std::nullopt);
  EXPECT_EQ(strip_code_separators("12\u200B3"), std::nullopt);  // zero width space is not white space
  // The byte 0xff never occurs in UTF-8, so decoding fails after two good digits and those are
  // dropped too.
  EXPECT_EQ(strip_code_separators("12\xff"), std::nullopt);
}

TEST(Keys, KeyToHex) {
  std::array<std::uint8_t, 32> key{};
  // Bytes 0 to 31 make each position distinct, so swapped bytes or swapped halves would show; the
  // last three, 29 to 31, are 1d 1e 1f.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::string text = key_to_hex(key);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 6), "000102");
  EXPECT_EQ(text.substr(58), "1d1e1f");
}

TEST(Names, FileNameRule) {
  std::string three_byte_chars;
  // 300 characters of three bytes each make 900 bytes, within the limit of 1024.
  for (int i = 0; i < 300; ++i) three_byte_chars += "\u20AC";
  struct Case {
    std::string name;
    bool valid;
  };
  // The sizes 1024 and 1025 sit on either side of the limit, and "..." shows that only one or two
  // dots alone are refused. The name with a NUL needs its explicit length, or it would end after
  // "a".
  const Case cases[] = {
      {"a", true},
      {".", false},
      {"..", false},
      {"...", true},
      {"", false},
      {std::string(1024, 'x'), true},
      {std::string(1025, 'x'), false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {three_byte_chars, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_file_name(c.name), c.valid) << c.name.size();
}

TEST(Names, FileErrorAndSystemActionNames) {
  EXPECT_EQ(file_error_from_name("notFound"), FileError::NotFound);
  EXPECT_EQ(file_error_from_name("notfound"), std::nullopt);
  EXPECT_EQ(file_error_from_name("closed"), FileError::Closed);
  EXPECT_EQ(system_action_from_name("volumeDown"), SystemAction::VolumeDown);
  EXPECT_EQ(static_cast<int>(*system_action_from_name("volumeDown")), 9);
  // "Back" is the spelling in the OpenEnum table; the text name is "back".
  EXPECT_EQ(system_action_from_name("Back"), std::nullopt);
  EXPECT_EQ(file_error_name(FileError::TooMany), "tooMany");
  EXPECT_EQ(system_action_name(SystemAction::QuickSettings), "quickSettings");
  EXPECT_EQ(file_error_name(static_cast<FileError>(42)), std::nullopt);
}

TEST(Lanes, Codes) {
  EXPECT_EQ(LaneKind::control().code(), 0);
  EXPECT_EQ(LaneKind::bulk().code(), 1);
  for (std::uint8_t s = 0; s < 4; ++s) EXPECT_EQ(LaneKind::video(s).code(), 2 + s);
  EXPECT_EQ(LaneKind::file().code(), 6);
  // The death test runs the call in a child process and matches its stderr, so the abort does not
  // end the test run.
  EXPECT_DEATH((void)LaneKind::video(4).code(), "no such video stream");
}

// A lane channel of the shape the session provides.
struct FakeChannel {
  bool closed = false;
  // A plain int stands in for the stream, which deliver_lane takes as a template parameter.
  std::vector<std::pair<int, LaneSource>> got;
  [[nodiscard]] bool is_closed() const { return closed; }
  bool try_send(std::pair<int, LaneSource> v) {
    got.push_back(v);
    return true;
  }
};

TEST(Lanes, DeliverLane) {
  std::array<FakeChannel, kLaneCount> channels;
  std::vector<std::pair<int, std::uint64_t>> stopped;
  auto stop = [&](int stream, std::uint64_t code) { stopped.emplace_back(stream, code); };
  deliver_lane(channels, LaneKind::file(), 11, LaneSource::Direct, stop);
  ASSERT_EQ(channels[6].got.size(), 1u);
  EXPECT_EQ(channels[6].got[0], std::make_pair(11, LaneSource::Direct));
  EXPECT_TRUE(stopped.empty());

  // Once closed, the channel must get nothing more: its count stays at 1, and stream 12 goes to
  // stop with code 0.
  channels[6].closed = true;
  deliver_lane(channels, LaneKind::file(), 12, LaneSource::Relay, stop);
  EXPECT_EQ(channels[6].got.size(), 1u);
  EXPECT_EQ(stopped, (std::vector<std::pair<int, std::uint64_t>>{{12, 0}}));
}

TEST(CursorPacket, FlagsSlotAndImage) {
  const Bytes hidden = cursor_media_packet(CursorVisibility::Hidden, 5, std::monostate{});
  // A hidden cursor drops the slot: 5 was passed, yet the third byte is 0.
  EXPECT_EQ(to_hex(hidden), "02 00 00 18 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(cursor_media_packet(CursorVisibility::InFrame, 5, std::monostate{})[1], 0x09);
  // A visibility number without a name still sets the lowest bit, as the visible cases do.
  EXPECT_EQ(cursor_media_packet(static_cast<CursorVisibility>(7), 5, std::monostate{})[1], 0x01);

  const Bytes ref = cursor_media_packet(CursorVisibility::Visible, 5, CursorSlotImage{});
  // The second byte differs by content: 05 with a slot reference here, 03 with pixels below.
  EXPECT_EQ(to_hex(ByteView(ref).first(4)), "02 05 05 18");
  EXPECT_EQ(ref.size(), 24u);

  const Bytes rgba(2 * 1 * 4, 0xEE);
  const Bytes img = cursor_media_packet(CursorVisibility::Visible, 3,
                                        CursorImageData{2, 1, 1, 0x0102, rgba});
  // 24 bytes come before the pixels, and 2 by 1 pixels of four bytes add 8.
  ASSERT_EQ(img.size(), 32u);
  // Two-byte values go out low byte first, so 0x0102 reads 02 01.
  EXPECT_EQ(to_hex(ByteView(img).first(16)), "02 03 03 18 00 00 00 00 02 00 01 00 01 00 02 01");
  EXPECT_EQ(img.back(), 0xEE);
}

TEST(Prologue, Layout) {
  const Bytes first = e2e_prologue(HandshakePattern::First, std::nullopt);
  // 13 bytes of label and a four-byte pattern number; without a pairing value no length follows.
  ASSERT_EQ(first.size(), 17u);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 13), kPrologueLabel);
  EXPECT_EQ(to_hex(ByteView(first).last(4)), "01 00 00 00");

  const Bytes pairing(32, 0x41);
  const Bytes with = e2e_prologue(HandshakePattern::Pairing, ByteView(pairing));
  // 13 + 4 + 4 + 32: label, pattern, length of the pairing value (0x20 is 32), then the value
  // itself.
  ASSERT_EQ(with.size(), 53u);
  EXPECT_EQ(to_hex(ByteView(with).subspan(13, 8)), "02 00 00 00 20 00 00 00");
  EXPECT_EQ(e2e_prologue(static_cast<HandshakePattern>(9), std::nullopt)[13], 9);
}

}  // namespace
}  // namespace quillet::proto

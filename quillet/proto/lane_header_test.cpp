/*
 * Pins the lane header's exact bytes, the codes its reader refuses and the length a session id
 * needs.
 */
#include "quillet/proto/lane_header.hpp"

#include <gtest/gtest.h>

#include "quillet/proto/test_hex.hpp"

namespace quillet::proto {
namespace {

using testing::hex;
using testing::to_hex;

TEST(LaneHeader, EveryLaneKindRoundTripsThroughItsHeader) {
  struct Case {
    LaneKind kind;
    const char* bytes;
  };
  // The id's eight bytes all differ, so a wrong byte order would show. Video is tried at both ends
  // of its range, streams 0 and 3.
  const Case cases[] = {
      {LaneKind::control(), "08 07 06 05 04 03 02 01 00"},
      {LaneKind::bulk(), "08 07 06 05 04 03 02 01 01"},
      {LaneKind::video(0), "08 07 06 05 04 03 02 01 02"},
      {LaneKind::video(3), "08 07 06 05 04 03 02 01 05"},
      {LaneKind::file(), "08 07 06 05 04 03 02 01 06"},
  };
  for (const auto& c : cases) {
    const auto header = encode_lane_header(0x0102030405060708, c.kind);
    EXPECT_EQ(to_hex(header), c.bytes);
    EXPECT_EQ(read_lane_header(header), (LaneHeader{0x0102030405060708, c.kind}));
  }
}

TEST(LaneHeader, UnknownLaneCodesAreRefused) {
  for (std::uint8_t code : {7, 8, 255}) {
    // Starts from a valid header and changes only the code, so nothing else can cause the refusal.
    auto bytes = encode_lane_header(1, LaneKind::control());
    bytes[8] = code;
    EXPECT_FALSE(read_lane_header(bytes)) << int{code};
  }
}

TEST(LaneHeader, SessionIdNeedsEightBytes) {
  EXPECT_FALSE(session_id_of(hex("01 02 03 04 05 06 07")));
  // The last byte, 80, must become the top bit; the next check has bytes after the id, which must
  // be ignored.
  EXPECT_EQ(session_id_of(hex("01 00 00 00 00 00 00 80")), 0x8000000000000001u);
  EXPECT_EQ(session_id_of(hex("ff ff ff ff ff ff ff ff 01 aa")), 0xffffffffffffffffu);
}

}  // namespace
}  // namespace quillet::proto

/*
 * Checks the wave-format parser against records made by wave_format_bytes, some of them damaged by
 * hand, and then the rule for shared mode. Each parser case holds either the expected Format or
 * the expected error, so one loop covers both outcomes, down to the exact error text.
 */
#include "quillet/app/host/mic/endpoints.hpp"

#include <gtest/gtest.h>

namespace quillet::mic {
namespace {

TEST(WaveFormat, ParsesWhatDevicesReport) {
  struct Case {
    const char* name;
    Bytes bytes;
    base::Result<Format> want;
  };
  Bytes extensible_short = wave_format_bytes(kTagPcm, 2, 48000, 32, 24);
  // Cuts the 40-byte record to 20: enough for the plain fields, but short of the 28 that an
  // extensible one needs.
  extensible_short.resize(20);
  Bytes zero_rate = wave_format_bytes(kTagPcm, 2, 0, 16);
  Bytes narrow_block = wave_format_bytes(kTagPcm, 2, 48000, 16);
  // Byte 12 is the low byte of the block align. Two 16-bit channels need 4, so 3 is one byte too
  // few.
  narrow_block[12] = 3;
  const Case cases[] = {
      {"float stereo", wave_format_bytes(kTagFloat, 2, 48000, 32), Format{Sample::F32, 8, 48000, 2}},
      {"16-bit", wave_format_bytes(kTagPcm, 2, 44100, 16), Format{Sample::I16, 4, 44100, 2}},
      {"24-bit packed", wave_format_bytes(kTagPcm, 1, 48000, 24), Format{Sample::I24, 3, 48000, 1}},
      {"24 valid bits in 32", wave_format_bytes(kTagPcm, 2, 48000, 32, 24), Format{Sample::I32, 8, 48000, 2}},
      {"extensible float", wave_format_bytes(kTagFloat, 1, 48000, 32, 32), Format{Sample::F32, 4, 48000, 1}},
      {"15 bytes", Bytes(15, 0), base::fail("the wave format is too short (15 bytes)")},
      {"extensible in 20 bytes", extensible_short, base::fail("the extensible wave format is too short")},
      {"8-bit", wave_format_bytes(kTagPcm, 1, 8000, 8), base::fail("unsupported wave format (tag 0x1, 8 bits)")},
      {"a-law", wave_format_bytes(6, 1, 8000, 8), base::fail("unsupported wave format (tag 0x6, 8 bits)")},
      {"64-bit float", wave_format_bytes(kTagFloat, 1, 48000, 64),
       base::fail("unsupported wave format (tag 0x3, 64 bits)")},
      {"no rate", zero_rate, base::fail("invalid wave format (2 channels, 0 Hz, block 4)")},
      {"block too small", narrow_block, base::fail("invalid wave format (2 channels, 48000 Hz, block 3)")},
  };
  for (const auto& c : cases) {
    const auto got = parse_wave_format(c.bytes);
    // An assert rather than an expect, because the lines below dereference whichever side both
    // results are said to hold.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().chain_text(), c.want.error().chain_text()) << c.name;
    }
  }
}

TEST(WaveFormat, SharedModeWhenSampleChannelsAndRateAgree) {
  const Format stereo_float{Sample::F32, 8, 48000, 2};
  EXPECT_TRUE(shared_mode(stereo_float, stereo_float));
  EXPECT_TRUE(shared_mode(stereo_float, Format{Sample::F32, 16, 48000, 2})) << "the block align doesn't count";
  EXPECT_FALSE(shared_mode(stereo_float, Format{Sample::I16, 4, 44100, 2}));
  // One channel instead of two is enough to rule out shared mode, and so is the other rate in the
  // next check.
  EXPECT_FALSE(shared_mode(stereo_float, Format{Sample::F32, 4, 48000, 1}));
  EXPECT_FALSE(shared_mode(stereo_float, Format{Sample::F32, 8, 44100, 2}));
}

}  // namespace
}  // namespace quillet::mic

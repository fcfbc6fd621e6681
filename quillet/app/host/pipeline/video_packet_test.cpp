/*
 * Compares packets byte by byte with the layout: a keyframe as a whole, then a predicted frame
 * with its extension and a frame that has no reference.
 */
#include "quillet/app/host/pipeline/video_packet.hpp"

#include <gtest/gtest.h>

#include "quillet/proto/frame.hpp"

namespace quillet::pipeline {
namespace {

TEST(VideoPacket, KeyframeHeaderIs24Bytes) {
  const Bytes data{0xaa, 0xbb, 0xcc};
  // A keyframe has no reference extension, even with a reference given.
  Bytes p = video_packet({.keyframe = true,
                          .codec = proto::Codec::H264,
                          .seq = 0x01020304,
                          .width = 1920,
                          .height = 1080,
                          .stream = 2,
                          .capture_us = 0x1122334455667788,
                          .reference = 7},
                         data);
  // The frame length leaves out its own 4 bytes: 24 of header and 3 of picture make 27.
  const Bytes want{
      27, 0, 0, 0,                                     // frame length
      1, 1, 0, 24,                                     // kind, keyframe, codec, header length
      0x04, 0x03, 0x02, 0x01,                          // sequence
      0x80, 0x07, 0x38, 0x04,                          // 1920, 1080
      2, 0, 0, 0,                                      // stream, zero
      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // capture time
      0xaa, 0xbb, 0xcc};
  EXPECT_EQ(p, want);
  EXPECT_GE(p.capacity(), p.size() + proto::kSealRoom) << "sealing in place needs no new buffer";
}

TEST(VideoPacket, PredictedFrameCarriesTheFrameItDependsOn) {
  const Bytes data{0xee};
  // The keyframe flag is left at its default, false, so the reference is written.
  Bytes p = video_packet(
      {.codec = proto::Codec::H265, .seq = 9, .width = 64, .height = 64, .stream = 1, .capture_us = 5, .reference = 0x0a0b0c0d},
      data);
  ASSERT_EQ(p.size(), 4u + 30 + 1);
  EXPECT_EQ(p[4 + 1], 0) << "not a keyframe";
  EXPECT_EQ(p[4 + 2], 1) << "H265";
  EXPECT_EQ(p[4 + 3], 30);
  // Skips the 4-byte length and the 24-byte plain header to reach the extension: type 1, length 4,
  // then 0x0a0b0c0d with its lowest byte first.
  EXPECT_EQ(Bytes(p.begin() + 4 + 24, p.begin() + 4 + 30), (Bytes{1, 4, 0x0d, 0x0c, 0x0b, 0x0a}));
  EXPECT_EQ(p.back(), 0xee);

  // Nothing before it: no extension.
  Bytes first = video_packet({.seq = 1, .width = 64, .height = 64}, data);
  // Without a reference the header keeps its plain size, even though this is no keyframe either.
  EXPECT_EQ(first[4 + 3], 24);
  EXPECT_EQ(first.size(), 4u + 24 + 1);
}

}  // namespace
}  // namespace quillet::pipeline

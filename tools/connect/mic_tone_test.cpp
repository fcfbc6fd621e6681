/*
 * Runs ten packets through the header reader and a real Opus decoder, checking the header fields
 * packet by packet, then the pitch and level of the joined sound.
 */
#include "tools/connect/mic_tone.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <vector>

#include "quillet/proto/media_header.hpp"

namespace quillet::tools::connect {
namespace {

TEST(MicTone, PacketsCarryTheirRunSequenceAndA20msTone) {
  auto tone = MicTone::create(440);
  ASSERT_TRUE(tone.has_value());
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  ASSERT_NE(decoder, nullptr);
  std::vector<float> pcm;
  for (std::uint32_t i = 1; i <= 10; ++i) {
    // Packet 6 opens a second run, yet its sequence number must still be 6.
    const bool start = i == 1 || i == 6;
    auto packet = (*tone)->next(start, 1000 * i);
    ASSERT_TRUE(packet.has_value());
    const auto header = proto::read_audio_header(*packet);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->seq, i);
    EXPECT_EQ(header->start, start);
    EXPECT_EQ(header->capture_us, 1000u * i);
    // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last.
    float out[5760];
    const auto payload = ByteView(*packet).subspan(header->payload_offset);
    const int n = opus_decode_float(decoder, payload.data(), static_cast<opus_int32>(payload.size()), out, 5760, 0);
    ASSERT_EQ(n, 960);
    pcm.insert(pcm.end(), out, out + n);
  }
  opus_decoder_destroy(decoder);
  // The last 100 ms: 44 rising zero crossings of 440 Hz, at about -15 dBFS RMS.
  int crossings = 0;
  double power = 0;
  // Of 9600 samples only the last 4800 count, which leaves out the codec's settling at the start.
  for (std::size_t i = pcm.size() - 4800; i < pcm.size(); ++i) {
    crossings += pcm[i - 1] < 0 && pcm[i] >= 0 ? 1 : 0;
    power += static_cast<double>(pcm[i]) * pcm[i];
  }
  EXPECT_NEAR(crossings, 44, 1);
  // A sine's RMS lies 3 dB under its peak, here -12 dBFS.
  EXPECT_NEAR(10 * std::log10(power / 4800), -15, 1);
}

}  // namespace
}  // namespace quillet::tools::connect

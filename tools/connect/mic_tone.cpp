/*
 * Makes a sine in 20 ms steps and codes each step with one Opus encoder into a packet led by a
 * media header. Encoder state, phase and sequence number carry over between calls, so packets
 * belong in the order they were made.
 */
#include "tools/connect/mic_tone.hpp"

#include <opus/opus.h>

#include <array>
#include <cmath>
#include <numbers>

#include "quillet/proto/media_header.hpp"

namespace quillet::tools::connect {
namespace {

constexpr int kToneRate = 48000;
constexpr int kToneFrame = 960;                // 20 ms
constexpr double kTonePeak = 0.25118864;  // -12 dBFS peak
constexpr std::size_t kToneMaxPacket = 1275;   // Opus's largest frame

void put_tone_le(Bytes& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

base::Result<std::unique_ptr<MicTone>> MicTone::create(double hz) {
  int error = OPUS_OK;
  OpusEncoder* e = opus_encoder_create(kToneRate, 1, OPUS_APPLICATION_AUDIO, &error);
  if (e == nullptr || error != OPUS_OK) return base::fail("Opus: {}", opus_strerror(error));
  opus_encoder_ctl(e, OPUS_SET_BITRATE(32000));
  return std::unique_ptr<MicTone>(new MicTone(e, hz));
}

MicTone::~MicTone() { opus_encoder_destroy(encoder_); }

base::Result<Bytes> MicTone::next(bool start, std::uint64_t capture_us) {
  std::array<float, kToneFrame> pcm{};
  for (auto& v : pcm) {
    v = static_cast<float>(kTonePeak * std::sin(phase_));
    // The phase outlives the call, so the sine runs on unbroken from frame to frame; 440 Hz moves
    // it about 0.0576 rad a sample. Wrapping at 2 pi keeps precision over a long run.
    phase_ = std::fmod(phase_ + 2 * std::numbers::pi * hz_ / kToneRate, 2 * std::numbers::pi);
  }
  // Zeroed, so header bytes not set below stay 0. The encoder writes straight behind the header,
  // and the resize cuts the unused tail.
  Bytes packet(proto::kMediaHeaderSize + kToneMaxPacket, 0);
  const int n = opus_encode_float(encoder_, pcm.data(), kToneFrame, packet.data() + proto::kMediaHeaderSize,
                                  static_cast<opus_int32>(kToneMaxPacket));
  if (n < 0) return base::fail("Opus: {}", opus_strerror(n));
  packet.resize(proto::kMediaHeaderSize + static_cast<std::size_t>(n));
  packet[0] = static_cast<std::uint8_t>(proto::MediaKind::Audio);
  packet[1] = start ? 1 : 0;
  packet[3] = static_cast<std::uint8_t>(proto::kMediaHeaderSize);
  // Numbers start at 1 and run on through a new start; a failed encode returns earlier and uses
  // none.
  put_tone_le(packet, 4, ++seq_, 4);
  put_tone_le(packet, 16, capture_us, 8);
  return packet;
}

}  // namespace quillet::tools::connect

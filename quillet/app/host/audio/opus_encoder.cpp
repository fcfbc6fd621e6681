/*
 * Puts a libopus encoder behind FrameEncoder. The factory creates and configures the encoder,
 * reads its lookahead once, and then hands the raw handle to an object that owns it until
 * destruction. A failing libopus call comes back as an error carrying the call's name and the
 * library's text for the code.
 */
#include "quillet/app/host/audio/opus_encoder.hpp"

#include <opus/opus.h>

namespace quillet::audio {
namespace {

base::Error opus_error(std::string_view call, int code) {
  return base::Error(std::string(opus_strerror(code))).context(std::string(call));
}

class OpusFrameEncoder final : public FrameEncoder {
 public:
  OpusFrameEncoder(OpusEncoder* encoder, base::Duration lookahead) : encoder_(encoder), lookahead_(lookahead) {}
  ~OpusFrameEncoder() override { opus_encoder_destroy(encoder_); }
  // A copy would destroy the same handle a second time.
  OpusFrameEncoder(const OpusFrameEncoder&) = delete;
  OpusFrameEncoder& operator=(const OpusFrameEncoder&) = delete;

  base::Result<std::size_t> encode(std::span<const float> frame, std::span<std::uint8_t> packet) override {
    // Opus counts samples per channel, so 1920 floats are passed as 960.
    const opus_int32 n = opus_encode_float(encoder_, frame.data(), static_cast<int>(frame.size() / 2), packet.data(),
                                           static_cast<opus_int32>(packet.size()));
    if (n < 0) return base::fail(opus_error("opus_encode_float", n));
    return static_cast<std::size_t>(n);
  }
  base::Duration lookahead() const override { return lookahead_; }

 private:
  OpusEncoder* encoder_;
  base::Duration lookahead_;
};

}  // namespace

base::Result<std::unique_ptr<FrameEncoder>> create_opus_encoder() {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  if (encoder == nullptr || error != OPUS_OK) return base::fail(opus_error("opus_encoder_create", error));
  // Until the object below takes the handle nothing else frees it, so every failed setting must
  // leave through here.
  auto destroy = [&](std::string_view call, int code) {
    opus_encoder_destroy(encoder);
    return base::fail(opus_error(call, code));
  };
  if (int r = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(96000)); r != OPUS_OK) return destroy("OPUS_SET_BITRATE", r);
  if (int r = opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(8)); r != OPUS_OK) return destroy("OPUS_SET_COMPLEXITY", r);
  opus_int32 samples = 0;
  if (int r = opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&samples)); r != OPUS_OK) {
    return destroy("OPUS_GET_LOOKAHEAD", r);
  }
  // 312 samples, for instance, give 6,500,000 ns. The product is taken in 64 bits before dividing,
  // as it would overflow 32.
  const auto lookahead = std::chrono::nanoseconds(std::int64_t{std::max(samples, 0)} * 1'000'000'000 / 48000);
  return std::make_unique<OpusFrameEncoder>(encoder, lookahead);
}

}  // namespace quillet::audio

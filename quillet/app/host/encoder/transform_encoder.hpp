// A VideoEncoder on an encoder transform: set up from a list of transform
// sources (the first that configures and codes a test frame wins), then fed
// one converted picture at a time, its coded frame pulled back at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillet/app/host/encoder/transform.hpp"
#include "quillet/app/host/encoder/video_encoder.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::encoder {

// The budget of one frame on an asynchronous transform, and its polling step.
inline constexpr base::Duration kAsyncFrameBudget = std::chrono::milliseconds(1500);
inline constexpr base::Duration kEventPollStep = std::chrono::microseconds(250);

class TransformEncoder final : public VideoEncoder {
 public:
  // What set-up hands over once the transform is configured and streaming.
  struct Parts {
    std::unique_ptr<TransformSource> source;
    std::unique_ptr<EncoderTransform> transform;
    proto::EncoderInfo info;
    PixelLayout layout = PixelLayout::nv12;
    Bytes sequence_header;
    bool provides_samples = true;
    std::size_t output_buffer_size = 0;
    std::uint32_t kbps = 0;
    std::uint8_t fps = 0;
    std::uint8_t ltr_slots = 0;
  };

  TransformEncoder(Parts parts, base::Clock& clock);
  ~TransformEncoder() override;
  TransformEncoder(const TransformEncoder&) = delete;
  TransformEncoder& operator=(const TransformEncoder&) = delete;

  [[nodiscard]] const proto::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t kbps) override;
  [[nodiscard]] std::uint8_t ltr_slots() const override { return ltr_slots_; }
  void set_reference_control(ReferenceControl control) override { pending_ = control; }
  [[nodiscard]] EncodeResult encode_frame(ByteView bgra, bool force_keyframe) override;
  [[nodiscard]] bool takes_textures() const override { return false; }
  [[nodiscard]] EncodeResult encode_texture(const capture::GpuTexture& texture, bool force_keyframe) override;

  // Set-up's long-term test may find the controls ignored.
  void drop_ltr_slots() { ltr_slots_ = 0; }
  [[nodiscard]] std::uint32_t kbps() const { return kbps_; }

 private:
  [[nodiscard]] EncodeResult submit_input(const InputSample& sample, bool force_keyframe);
  [[nodiscard]] EncodeResult submit_async(const InputSample& sample);
  // Takes one waiting event into the counters, or sleeps a poll step.
  [[nodiscard]] base::Result<void> wait_event(base::TimePoint deadline);
  [[nodiscard]] EncodeResult drain_output();
  [[nodiscard]] EncodedFrame finish_frame(OutputSample sample) const;

  std::unique_ptr<TransformSource> source_;
  std::unique_ptr<EncoderTransform> transform_;
  CodecApi* codec_api_;  // the transform's, or none
  proto::EncoderInfo info_;
  PixelLayout layout_;
  Bytes sequence_header_;
  bool provides_samples_;
  std::size_t output_buffer_size_;
  std::uint32_t kbps_;
  std::uint8_t fps_;
  std::uint8_t ltr_slots_;
  ReferenceControl pending_;
  // Events of an asynchronous transform not yet acted on; they carry over
  // from frame to frame.
  std::uint32_t input_wanted_ = 0;
  std::uint32_t output_ready_ = 0;
  base::Clock& clock_;
  base::TimePoint created_;
  std::int64_t last_time_ = -1;
  Bytes picture_;  // the converted picture, reused
};

// The set-up of one encoder for `codec` from `sources`, best first: each is
// activated, configured and proven with a test frame; a failing one is shut
// down and the next tried; the last failure is the result. `gpu`, when
// given, asks for captured textures, which aren't supported here: the whole
// call fails.
[[nodiscard]] base::Result<std::unique_ptr<TransformEncoder>> create_hardware_transform(
    TransformSources sources, proto::Codec codec, std::uint32_t width, std::uint32_t height, std::uint8_t fps,
    std::uint32_t kbps, const capture::GpuTexture* gpu, base::Clock& clock);

// With a texture, a try for textures first (its failure warned), then frames
// in memory. `sources` is called for each try, as each activates afresh.
[[nodiscard]] base::Result<std::unique_ptr<TransformEncoder>> start_transform_encoder(
    const std::function<TransformSources()>& sources, proto::Codec codec, std::uint32_t width,
    std::uint32_t height, std::uint8_t fps, std::uint32_t kbps, const capture::GpuTexture* gpu,
    base::Clock& clock);

// The bits per second a kbit/s value asks for, at most 2^32 - 1.
[[nodiscard]] std::uint32_t bits_per_second(std::uint32_t kbps);
// A keyframe's start codes as H.264 (IDR) or H.265 (IRAP) read them.
[[nodiscard]] bool has_keyframe_unit(proto::Codec codec, ByteView data);
[[nodiscard]] bool has_sequence_parameter_set(proto::Codec codec, ByteView data);

}  // namespace quillet::encoder

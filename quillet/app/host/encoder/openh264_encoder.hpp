// The software H.264 encoder: OpenH264 tuned for screen content in real time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quillet/app/host/encoder/video_encoder.hpp"
#include "quillet/base/clock.hpp"

class ISVCEncoder;

namespace quillet::encoder {

// The largest picture OpenH264 is asked to code, either way round.
inline constexpr std::uint32_t kOpenH264MaxLong = 3840;
inline constexpr std::uint32_t kOpenH264MaxShort = 2160;

// The library's settings that trade speed for nothing a decoder or a viewer
// sees beyond a little bit rate; the rest of its parameters are fixed.
struct OpenH264Tuning {
  std::uint32_t slices = 1;  // asked for; fewer on short pictures
  bool screen_content = true;  // usage type: screen content, else camera video (real time either way)
  bool scene_change_detection = true;
  int threads = 0;     // the library's coding threads; 0: it decides
  int complexity = 0;  // 0 low, 1 medium, 2 high
  friend bool operator==(const OpenH264Tuning&, const OpenH264Tuning&) = default;
};

class OpenH264Encoder final : public VideoEncoder {
 public:
  // A library instance with the way to destroy it.
  using Instance = std::unique_ptr<ISVCEncoder, void (*)(ISVCEncoder*)>;

  // Takes create_openh264_encoder's instance, or a test's stand-in.
  OpenH264Encoder(Instance instance, std::uint32_t width, std::uint32_t height, std::uint8_t fps,
                  std::uint32_t kbps, base::Clock& clock, OpenH264Tuning tuning = {});
  ~OpenH264Encoder() override;
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  [[nodiscard]] const proto::EncoderInfo& info() const override { return info_; }
  void set_bitrate(std::uint32_t kbps) override;
  [[nodiscard]] std::uint8_t ltr_slots() const override { return 0; }
  void set_reference_control(ReferenceControl) override {}
  [[nodiscard]] EncodeResult encode_frame(ByteView bgra, bool force_keyframe) override;
  [[nodiscard]] bool takes_textures() const override { return false; }
  [[nodiscard]] bool takes_i420() const override { return true; }
  [[nodiscard]] EncodeResult encode_i420(const I420View& picture, bool force_keyframe) override;

 private:
  [[nodiscard]] base::Result<void> prepare_library();
  [[nodiscard]] EncodeResult code(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                  bool force_keyframe);
  [[nodiscard]] EncodeResult take_output(const void* bitstream_info) const;

  Instance instance_;
  // I420 planes, allocated once; the conversion writes straight into them.
  Bytes y_, u_, v_;
  std::uint32_t width_, height_;
  std::uint8_t fps_;
  OpenH264Tuning tuning_;
  proto::EncoderInfo info_;
  // The size the library was initialised for, once it has been.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> initialised_for_;
  base::Clock& clock_;
  base::TimePoint created_;
  std::uint32_t last_kbps_;  // the last value applied; the creation bitrate at first
};

// Slices a picture is coded in, so that the library's threads share it: one
// per logical processor, 1 to 4 (the library runs at most four threads;
// more slices would only cost bits). Pictures under 1024 rows get fewer,
// one per 256 rows.
[[nodiscard]] std::uint32_t openh264_slice_count(std::uint32_t logical_processors);
// This machine's, worked out once per process.
[[nodiscard]] std::uint32_t openh264_slice_count();
// The settings the pipeline codes with on this machine.
[[nodiscard]] OpenH264Tuning default_openh264_tuning();

// Creates the library instance; the library is initialised on the first
// frame. Errors: "can't initialize OpenH264: <cause>".
[[nodiscard]] base::Result<std::unique_ptr<OpenH264Encoder>> create_openh264_encoder(
    std::uint32_t width, std::uint32_t height, std::uint8_t fps, std::uint32_t kbps,
    base::Clock& clock = base::system_clock(), OpenH264Tuning tuning = default_openh264_tuning());

}  // namespace quillet::encoder

// Building a pipeline's encoder for a captured frame: the coded size, then a
// hardware encoder for the wanted codec or H.264, else OpenH264. Encoders
// that failed while coding make the pipeline stop asking for their kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quillet/app/host/capture/frame.hpp"
#include "quillet/app/host/encoder/video_encoder.hpp"
#include "quillet/app/host/pipeline/encoder_state.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::encoder {
class EncoderCatalog;
}

namespace quillet::pipeline {

// After this many coding errors of hardware encoders a pipeline keeps to
// OpenH264; after this many of encoders fed with textures it reads frames
// back to memory.
inline constexpr std::uint32_t kHardwareFailureLimit = 3;
inline constexpr std::uint32_t kGpuFailureLimit = 2;

// The largest picture coded, either way round.
inline constexpr std::uint32_t kCodedLong = 3840;
inline constexpr std::uint32_t kCodedShort = 2160;

struct CodedSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CodedSize&, const CodedSize&) = default;
};

// The size a width × height picture is coded at: the shorter side capped at
// `max_short` (0: no cap), the whole within 3840 × 2160 in its orientation,
// each side even and at least 64.
[[nodiscard]] CodedSize coded_size(std::uint32_t width, std::uint32_t height, std::uint16_t max_short);

// Counted over a pipeline's life; they only grow.
struct EncoderFailures {
  std::uint32_t hardware = 0;
  std::uint32_t gpu = 0;
};

// Where encoders come from; tests script them.
struct EncoderMakers {
  std::function<std::vector<proto::Codec>()> available_codecs;
  // `gpu`: a texture of the frame the encoder is built for, when it may take
  // textures.
  std::function<base::Result<std::unique_ptr<encoder::VideoEncoder>>(
      proto::Codec, std::uint32_t width, std::uint32_t height, std::uint8_t fps, std::uint32_t kbps,
      const capture::GpuTexture* gpu)>
      hardware;
  std::function<base::Result<std::unique_ptr<encoder::VideoEncoder>>(std::uint32_t width, std::uint32_t height,
                                                                     std::uint8_t fps, std::uint32_t kbps)>
      software;
};

// The machine's encoder transforms and OpenH264.
[[nodiscard]] EncoderMakers system_encoder_makers(base::Clock& clock);
// The transforms of `catalog` (which must outlive the makers) and OpenH264.
[[nodiscard]] EncoderMakers catalog_encoder_makers(const encoder::EncoderCatalog& catalog, base::Clock& clock);

// An encoder for `frame` with `settings` at `kbps`: each hardware candidate in
// turn (each failure logged), then OpenH264, whose failure is the result's.
// Logs "encoder created".
[[nodiscard]] base::Result<EncoderState> create_encoder(const EncoderMakers& makers,
                                                        const capture::CapturedFrame& frame,
                                                        const proto::QualitySettings& settings, std::uint32_t kbps,
                                                        const EncoderFailures& failures, base::Clock& clock);

// Whether `state` can code `frame` under `settings` as it is.
[[nodiscard]] bool encoder_fits(const EncoderState& state, const capture::CapturedFrame& frame,
                                const proto::QualitySettings& settings);

}  // namespace quillet::pipeline

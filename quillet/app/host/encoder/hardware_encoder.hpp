// The machine's hardware video encoders, behind the one VideoEncoder
// interface. This build has none yet: the codec list holds what the software
// encoder can do, and every creation fails, so that pipelines fall back to
// OpenH264.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillet/app/host/encoder/video_encoder.hpp"
#include "quillet/base/error.hpp"

namespace quillet::capture {
struct GpuTexture;
}

namespace quillet::encoder {

// The codecs this host offers: H264 first (the software encoder always has
// it), then each further codec a hardware encoder of this machine takes.
// Worked out once per process, which logs it ("available codecs").
[[nodiscard]] const std::vector<proto::Codec>& available_codecs();

// The codec list as its log line shows it: "[H264, H265]".
[[nodiscard]] std::string codec_list_text(const std::vector<proto::Codec>& codecs);

// "H264", "H265", "AV1", or "Unknown(7)" for a number this build doesn't know.
[[nodiscard]] std::string codec_debug_name(proto::Codec codec);

// A hardware encoder for `codec` at the coded size; `gpu`, when given, is a
// captured texture the encoder should take frames like (zero copy). Fails
// with "no hardware encoder available" when the machine has none for it.
[[nodiscard]] base::Result<std::unique_ptr<VideoEncoder>> create_hardware_encoder(
    proto::Codec codec, std::uint32_t width, std::uint32_t height, std::uint8_t fps, std::uint32_t kbps,
    const capture::GpuTexture* gpu);

}  // namespace quillet::encoder

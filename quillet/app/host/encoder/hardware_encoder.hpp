// The machine's encoder transforms (VA-API hardware encoders, and software
// ones the user asked for), behind the one VideoEncoder interface. Without
// any for a codec, creation fails and pipelines fall back to OpenH264.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillet/app/host/encoder/video_encoder.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::capture {
struct GpuTexture;
}

namespace quillet::encoder {

// The codecs this host offers: H264 first (the software encoder always has
// it), then each further codec an encoder transform of this machine takes.
// Worked out once per process, which logs it ("available codecs").
[[nodiscard]] const std::vector<proto::Codec>& available_codecs();

// The codec list as its log line shows it: "[H264, H265]".
[[nodiscard]] std::string codec_list_text(const std::vector<proto::Codec>& codecs);

// "H264", "H265", "AV1", or "Unknown(7)" for a number this build doesn't know.
[[nodiscard]] std::string codec_debug_name(proto::Codec codec);

// An encoder transform for `codec` at the coded size; `gpu`, when given, is a
// captured texture the encoder should take frames like (zero copy), which
// only warns here. Fails with "no hardware encoder available" when the
// machine has none for it.
[[nodiscard]] base::Result<std::unique_ptr<VideoEncoder>> create_hardware_encoder(
    proto::Codec codec, std::uint32_t width, std::uint32_t height, std::uint8_t fps, std::uint32_t kbps,
    const capture::GpuTexture* gpu);

class EncoderCatalog;

// The same from the sources of `catalog`, on `clock`.
[[nodiscard]] base::Result<std::unique_ptr<VideoEncoder>> create_catalog_encoder(
    const EncoderCatalog& catalog, proto::Codec codec, std::uint32_t width, std::uint32_t height, std::uint8_t fps,
    std::uint32_t kbps, const capture::GpuTexture* gpu, base::Clock& clock);

}  // namespace quillet::encoder

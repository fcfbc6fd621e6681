// A pipeline's current encoder, what it was built for, and what it reuses
// to feed it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quillet/app/host/encoder/video_encoder.hpp"
#include "quillet/app/host/pipeline/bands.hpp"
#include "quillet/app/host/pipeline/resampler.hpp"

namespace quillet::pipeline {

struct EncoderState {
  explicit EncoderState(std::unique_ptr<encoder::VideoEncoder> encoder, bool gpu = false,
                        std::uint32_t workers = downscale_worker_count())
      : encoder(std::move(encoder)),
        gpu(gpu),
        downscale_scratch(workers),
        band_workers(std::make_unique<BandWorkers>(workers > 1 ? workers - 1 : 0)) {}

  std::unique_ptr<encoder::VideoEncoder> encoder;
  // The encoder takes textures of the capture's device, and may be given them.
  bool gpu = false;
  // Made from the encoder transforms (hardware or software on request), not
  // OpenH264: its coding errors count towards keeping to OpenH264.
  bool from_transforms = false;
  // One resampler state per downscale worker; their number is the worker count.
  std::vector<ResampleScratch> downscale_scratch;
  // Scaled or trimmed pictures, W × H × 4 bytes of BGRA, reused frame to frame.
  Bytes downscale_buffer;
  // The threads that resize bands 1 and on, one fewer than the worker count;
  // joined when the state is dropped. They also convert pictures to 4:2:0
  // for an encoder that takes them so, which then only codes.
  std::unique_ptr<BandWorkers> band_workers;
  // The converted picture's planes, reused frame to frame.
  Bytes y, u, v;

  // What it was built for; a frame or settings that differ need a new one.
  // `codec` is the codec the settings asked for, which a fallback encoder
  // may not code: comparing with what it codes would rebuild it every frame.
  proto::Codec codec = proto::Codec::H264;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint16_t max_short = 0;
  std::uint8_t fps = 0;
  // The device of the frame it was built from, when that frame had a texture.
  std::optional<std::uint64_t> gpu_device;
};

}  // namespace quillet::pipeline

// A pipeline's current encoder and what it reuses to feed it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quillet/app/host/encoder/video_encoder.hpp"
#include "quillet/app/host/pipeline/bands.hpp"
#include "quillet/app/host/pipeline/resampler.hpp"

namespace quillet::pipeline {

struct EncoderState {
  explicit EncoderState(std::unique_ptr<encoder::VideoEncoder> encoder, bool gpu = false,
                        std::uint32_t workers = downscale_worker_count())
      : encoder(std::move(encoder)), gpu(gpu), downscale_scratch(workers) {}

  std::unique_ptr<encoder::VideoEncoder> encoder;
  // The encoder takes textures of the capture's device, and may be given them.
  bool gpu = false;
  // One resampler state per downscale worker; their number is the worker count.
  std::vector<ResampleScratch> downscale_scratch;
  // Scaled or trimmed pictures, W × H × 4 bytes of BGRA, reused frame to frame.
  Bytes downscale_buffer;
};

}  // namespace quillet::pipeline

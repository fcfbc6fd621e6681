// Handing a captured frame to the encoder at the encoder's size: a texture
// as it is to an encoder that takes them, else the pixels as they are,
// trimmed by a column or row, or resized in bands.
#pragma once

#include "quillet/app/host/capture/frame.hpp"
#include "quillet/app/host/encoder/video_encoder.hpp"
#include "quillet/app/host/pipeline/encoder_state.hpp"
#include "quillet/app/host/pipeline/resampler.hpp"

namespace quillet::pipeline {

// A frame made ready for the state's encoder: its texture, BGRA at the
// encoder's size, or that converted to 4:2:0 in the state's planes.
struct Prepared {
  const capture::GpuTexture* texture = nullptr;
  ByteView bgra;
  bool i420 = false;
};

// Everything before the coding: the read-back, the trim or resize, and for
// an encoder that takes 4:2:0 the conversion, in bands on the state's
// workers. What it returns refers to the frame or the state.
[[nodiscard]] base::Result<Prepared> prepare_frame(EncoderState& state, const capture::CapturedFrame& frame);
// The same for pixels already in memory: `picture` is packed BGRA at its own size.
[[nodiscard]] base::Result<Prepared> prepare_pixels(EncoderState& state, const SourceImage& picture);
// Codes what prepare_frame made; `force_keyframe` is passed on.
[[nodiscard]] encoder::EncodeResult encode_prepared(EncoderState& state, const Prepared& prepared,
                                                    bool force_keyframe);

// Both steps. Errors of the read-back and of the encoder come through as they are.
[[nodiscard]] encoder::EncodeResult downscale_frame(EncoderState& state, const capture::CapturedFrame& frame,
                                                    bool force_keyframe);
[[nodiscard]] encoder::EncodeResult encode_pixels(EncoderState& state, const SourceImage& picture,
                                                  bool force_keyframe);

}  // namespace quillet::pipeline

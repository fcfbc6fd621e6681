// Handing a captured frame to the encoder at the encoder's size: a texture
// as it is to an encoder that takes them, else the pixels as they are,
// trimmed by a column or row, or resized in bands.
#pragma once

#include "quillet/app/host/capture/frame.hpp"
#include "quillet/app/host/encoder/video_encoder.hpp"
#include "quillet/app/host/pipeline/encoder_state.hpp"
#include "quillet/app/host/pipeline/resampler.hpp"

namespace quillet::pipeline {

// Encodes `frame` with the state's encoder; `force_keyframe` is passed on.
// Errors of the read-back and of the encoder come through as they are.
[[nodiscard]] encoder::EncodeResult downscale_frame(EncoderState& state, const capture::CapturedFrame& frame,
                                                    bool force_keyframe);

// The part after the pixels are in memory: `picture` is the frame's packed
// BGRA at its own size.
[[nodiscard]] encoder::EncodeResult encode_pixels(EncoderState& state, const SourceImage& picture,
                                                  bool force_keyframe);

}  // namespace quillet::pipeline

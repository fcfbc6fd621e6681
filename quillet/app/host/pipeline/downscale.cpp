#include "quillet/app/host/pipeline/downscale.hpp"

#include <algorithm>
#include <cstring>

namespace quillet::pipeline {
namespace {

base::Result<void> check_holds(const SourceImage& picture, std::size_t needed) {
  if (picture.bgra.size() < needed) {
    return base::fail(base::Error(fmt::format("the buffer holds {} bytes but a {}x{} picture needs {}",
                                              picture.bgra.size(), picture.width, picture.height, needed))
                          .context("invalid source image"));
  }
  return {};
}

// One column and/or row too many (an odd capture for an even encoder): drop them.
encoder::EncodeResult encode_trimmed(EncoderState& state, const SourceImage& picture, std::uint32_t w,
                                     std::uint32_t h, bool force_keyframe) {
  std::size_t row = std::size_t{w} * 4;
  if (picture.width == w) {
    return state.encoder->encode_frame(picture.bgra.first(std::min(picture.bgra.size(), row * h)), force_keyframe);
  }
  std::size_t pitch = std::size_t{picture.width} * 4;
  QUILLET_TRY(check_holds(picture, h == 0 ? 0 : (h - 1) * pitch + row));
  state.downscale_buffer.resize(row * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(state.downscale_buffer.data() + y * row, picture.bgra.data() + y * pitch, row);
  }
  return state.encoder->encode_frame(state.downscale_buffer, force_keyframe);
}

}  // namespace

encoder::EncodeResult encode_pixels(EncoderState& state, const SourceImage& picture, bool force_keyframe) {
  const auto& info = state.encoder->info();
  std::uint32_t w = info.width, h = info.height;
  if ((picture.width == w || picture.width == w + 1) && (picture.height == h || picture.height == h + 1)) {
    return encode_trimmed(state, picture, w, h, force_keyframe);
  }
  QUILLET_TRY(check_holds(picture, std::size_t{picture.width} * picture.height * 4));
  if (w == 0 || h == 0) return base::fail("scaling failed: the encoder's size is {}x{}", w, h);
  state.downscale_buffer.resize(std::size_t{w} * h * 4);
  if (state.downscale_scratch.empty()) state.downscale_scratch.resize(1);
  BandContext context{.width = w, .ratio = static_cast<double>(picture.height) / h, .source = picture};
  auto plan = band_plan(h, static_cast<std::uint32_t>(state.downscale_scratch.size()));
  if (!state.band_workers) state.band_workers = std::make_unique<BandWorkers>(0);
  QUILLET_TRY(state.band_workers->run(plan.size(), [&](std::size_t b) {
    std::span slice(state.downscale_buffer.data() + std::size_t{plan[b].first_row} * w * 4,
                    std::size_t{plan[b].rows} * w * 4);
    return downscale_band(context, state.downscale_scratch[b], plan[b].first_row, slice);
  }));
  return state.encoder->encode_frame(state.downscale_buffer, force_keyframe);
}

encoder::EncodeResult downscale_frame(EncoderState& state, const capture::CapturedFrame& frame, bool force_keyframe) {
  // The encoder scales and converts a texture itself, without a copy to memory.
  if (state.gpu && frame.texture()) return state.encoder->encode_texture(*frame.texture(), force_keyframe);
  auto pixels = QUILLET_TRY(capture::read_back_frame(frame));
  return encode_pixels(state, {pixels, frame.width(), frame.height()}, force_keyframe);
}

}  // namespace quillet::pipeline

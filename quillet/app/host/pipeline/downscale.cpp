/*
 * Turns a captured frame into what the encoder takes, then hands it over. A texture goes straight
 * through when the state allows it; otherwise the pixels are read back, trimmed or resized to the
 * encoder's size and, if the encoder wants planes, converted to 4:2:0. The resized or copied
 * pixels and the planes live in the state's buffers, which the next frame reuses, so a prepared
 * frame has to be encoded before another is prepared on the same state.
 */
#include "quillet/app/host/pipeline/downscale.hpp"

#include <algorithm>
#include <cstring>

#include "quillet/app/host/encoder/bgra_to_i420.hpp"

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
base::Result<ByteView> trimmed(EncoderState& state, const SourceImage& picture, std::uint32_t w, std::uint32_t h) {
  std::size_t row = std::size_t{w} * 4;
  // At equal width an extra row is dropped by ending the view after h rows, with no copy; the
  // minimum keeps first within a buffer that is shorter than that.
  if (picture.width == w) return picture.bgra.first(std::min(picture.bgra.size(), row * h));
  std::size_t pitch = std::size_t{picture.width} * 4;
  // The last row needs just its w pixels, not the full pitch: 65x64 trimmed to 64x64 needs 63 ×
  // 260 + 256 = 16636 bytes. The test for 0 keeps the unsigned h - 1 from wrapping.
  QUILLET_TRY(check_holds(picture, h == 0 ? 0 : (h - 1) * pitch + row));
  state.downscale_buffer.resize(row * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Stepping the source by its own pitch skips the extra column at each row's end; an extra row
    // is never reached.
    std::memcpy(state.downscale_buffer.data() + y * row, picture.bgra.data() + y * pitch, row);
  }
  return ByteView(state.downscale_buffer);
}

base::Result<ByteView> resized(EncoderState& state, const SourceImage& picture, std::uint32_t w, std::uint32_t h) {
  QUILLET_TRY(check_holds(picture, std::size_t{picture.width} * picture.height * 4));
  // Must come before the ratio below, which divides by h.
  if (w == 0 || h == 0) return base::fail("scaling failed: the encoder's size is {}x{}", w, h);
  // Sized before the run, since the bands write through pointers into this buffer and a later
  // resize could move it.
  state.downscale_buffer.resize(std::size_t{w} * h * 4);
  if (state.downscale_scratch.empty()) state.downscale_scratch.resize(1);
  BandContext context{.width = w, .ratio = static_cast<double>(picture.height) / h, .source = picture};
  // The plan gets the number of scratches as its worker count, so it has no more bands than
  // scratches and the index b stays in range.
  auto plan = band_plan(h, static_cast<std::uint32_t>(state.downscale_scratch.size()));
  // An object with no threads runs each band on the caller, so the code below needs no separate
  // path.
  if (!state.band_workers) state.band_workers = std::make_unique<BandWorkers>(0);
  QUILLET_TRY(state.band_workers->run(plan.size(), [&](std::size_t b) {
    std::span slice(state.downscale_buffer.data() + std::size_t{plan[b].first_row} * w * 4,
                    std::size_t{plan[b].rows} * w * 4);
    return downscale_band(context, state.downscale_scratch[b], plan[b].first_row, slice);
  }));
  return ByteView(state.downscale_buffer);
}

// BGRA at the encoder's size to the state's planes, a band per worker.
base::Result<void> convert(EncoderState& state, ByteView bgra, std::uint32_t w, std::uint32_t h) {
  const std::size_t chroma = std::size_t{encoder::chroma_size(w)} * encoder::chroma_size(h);
  state.y.resize(std::size_t{w} * h);
  state.u.resize(chroma);
  state.v.resize(chroma);
  if (!state.band_workers) state.band_workers = std::make_unique<BandWorkers>(0);
  // The caller counts as a worker because it runs band 0.
  const auto workers = static_cast<std::uint32_t>(std::max<std::size_t>(state.band_workers->threads() + 1, 1));
  // A cut after an odd number of rows, say 129, would split rows 128 and 129, which share a chroma
  // row, between two threads.
  const auto plan = even_band_plan(h, workers);
  return with_context(state.band_workers->run(plan.size(),
                                              [&](std::size_t b) {
                                                return encoder::bgra_to_i420_rows(bgra, w, h, plan[b].first_row,
                                                                                  plan[b].rows, state.y, state.u,
                                                                                  state.v);
                                              }),
                      "invalid source image");
}

}  // namespace

base::Result<Prepared> prepare_pixels(EncoderState& state, const SourceImage& picture) {
  const auto& info = state.encoder->info();
  std::uint32_t w = info.width, h = info.height;
  Prepared prepared;
  // For 1920x1080, a 1921x1081 picture is trimmed, while one 1922 wide, or a pixel too small, is
  // resized.
  if ((picture.width == w || picture.width == w + 1) && (picture.height == h || picture.height == h + 1)) {
    prepared.bgra = QUILLET_TRY(trimmed(state, picture, w, h));
  } else {
    prepared.bgra = QUILLET_TRY(resized(state, picture, w, h));
  }
  if (state.encoder->takes_i420()) {
    QUILLET_TRY(convert(state, prepared.bgra, w, h));
    prepared.i420 = true;
  }
  return prepared;
}

base::Result<Prepared> prepare_frame(EncoderState& state, const capture::CapturedFrame& frame) {
  // The encoder scales and converts a texture itself, without a copy to memory.
  if (state.gpu && frame.texture()) return Prepared{.texture = &*frame.texture()};
  auto pixels = QUILLET_TRY(capture::read_back_frame(frame));
  return prepare_pixels(state, {pixels, frame.width(), frame.height()});
}

// The order of the tests matters: a prepared texture has no pixels, and a converted picture still
// carries its BGRA view, so testing that view first would bypass the planes.
encoder::EncodeResult encode_prepared(EncoderState& state, const Prepared& prepared, bool force_keyframe) {
  if (prepared.texture != nullptr) return state.encoder->encode_texture(*prepared.texture, force_keyframe);
  if (prepared.i420) return state.encoder->encode_i420({state.y, state.u, state.v}, force_keyframe);
  return state.encoder->encode_frame(prepared.bgra, force_keyframe);
}

encoder::EncodeResult downscale_frame(EncoderState& state, const capture::CapturedFrame& frame, bool force_keyframe) {
  const Prepared prepared = QUILLET_TRY(prepare_frame(state, frame));
  return encode_prepared(state, prepared, force_keyframe);
}

encoder::EncodeResult encode_pixels(EncoderState& state, const SourceImage& picture, bool force_keyframe) {
  const Prepared prepared = QUILLET_TRY(prepare_pixels(state, picture));
  return encode_prepared(state, prepared, force_keyframe);
}

}  // namespace quillet::pipeline

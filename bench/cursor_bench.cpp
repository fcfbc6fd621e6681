// The pointer's costs: drawing it into a copy of a 1920 × 1080 frame (beside
// the OpenH264 encode of that picture, which it should cost at most a quarter
// of), and a pipeline's cursor step for a shape the session has already sent.
#include <chrono>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "quillet/app/host/capture/pointer.hpp"
#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "quillet/app/host/encoder/testing/desktop_picture.hpp"
#include "quillet/app/host/pipeline/session_cursor.hpp"

namespace quillet {
namespace {

using Seconds = std::chrono::duration<double>;

// A 32 × 32 arrow-like colour cursor: opaque, half-transparent and clear pixels.
Bytes colour_cursor() {
  Bytes bgra(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      std::uint8_t* p = &bgra[(y * 32 + x) * 4];
      if (x > y) continue;  // clear
      p[0] = p[1] = p[2] = x == y || x == 0 ? 0 : 255;
      p[3] = y > 24 ? 128 : 255;
    }
  }
  return bgra;
}

void BM_ComposeCursorFrame1080p(benchmark::State& state) {
  constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
  const Bytes picture = encoder::testing::desktop_picture(kWidth, kHeight);
  capture::FramePool source_pool;
  auto source = capture::make_memory_frame(source_pool, {picture, kWidth * 4, kWidth, kHeight},
                                           capture::Rotation::None, {});
  const capture::FrameRef source_ref = source;
  const Bytes cursor = colour_cursor();
  capture::PointerState pointer;
  pointer.shape = capture::make_pointer_shape({capture::PointerShapeType::Color, 32, 32, 128, 0, 0, cursor});
  pointer.update_visible = true;
  pointer.x = 900;
  pointer.y = 500;
  capture::FramePool pool;

  for (auto _ : state) {
    std::optional<capture::FrameRef> drawn;
    {
      auto frame = capture::compose_cursor_frame(pointer, source_ref, {}, pool);
      if (!frame) return state.SkipWithError("compose failed");
      drawn = std::move(*frame);
    }
    benchmark::DoNotOptimize(drawn);
  }

  // The encode of the same picture, in the same run.
  auto enc = encoder::create_openh264_encoder(kWidth, kHeight, 30, 8000);
  if (!enc) return state.SkipWithError("no encoder");
  Seconds encoding{0};
  constexpr int kEncodes = 30;
  for (int i = 0; i < kEncodes; ++i) {
    auto frame = encoder::testing::desktop_frame(kWidth, kHeight, 45 + i);
    const auto start = std::chrono::steady_clock::now();
    auto out = (*enc)->encode_frame(frame, i == 0);
    encoding += std::chrono::steady_clock::now() - start;
    if (!out) return state.SkipWithError("encode failed");
  }
  state.counters["encode_ms"] = encoding.count() * 1000 / kEncodes;
}
BENCHMARK(BM_ComposeCursorFrame1080p)->Unit(benchmark::kMillisecond)->MinTime(1);

// Hash of a 64 × 64 image, its slot found, one Cursor queued.
void BM_CursorStepForAShapeAlreadySent(benchmark::State& state) {
  boost::asio::io_context io;
  link::queue::SendQueue queue(io.get_executor());
  pipeline::SessionCursor session;
  session.set_streams(1);
  base::ManualClock clock;
  capture::SharedCapture capture({}, 1, {}, clock);
  auto image = std::make_shared<capture::CursorImage>();
  image->width = image->height = 64;
  image->rgba = Bytes(64 * 64 * 4, 0x5a);
  (void)capture.publish({.cursor_visibility = capture::CursorVisibility::Visible, .cursor_here = true,
                         .cursor_image = image});
  pipeline::PipelineCursor first;
  if (!pipeline::cursor_step(first, session, 0, capture, queue)) return state.SkipWithError("first step");

  for (auto _ : state) {
    pipeline::PipelineCursor fresh;  // as after subscribing again: the shape is looked up
    auto r = pipeline::cursor_step(fresh, session, 0, capture, queue);
    if (!r) return state.SkipWithError("step refused");
  }
}
BENCHMARK(BM_CursorStepForAShapeAlreadySent)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillet

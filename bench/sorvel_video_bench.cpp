// The launcher's background video: what the player spends decoding a 650 ×
// 375 frame, beside what the control spends taking it in and painting it.
// The aim: copy and paint together at most half the decoding and well under
// a fifth of the 40 ms between frames at 25 fps.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "sorvel/platform/video/video_player.hpp"
#include "sorvel/skin/image_cache.hpp"
#include "sorvel/skin/skin_source.hpp"
#include "sorvel/window/video_bg.hpp"

namespace {

using namespace std::chrono_literals;

// A 4 s clip as the demo content has it, made once with ffmpeg.
const std::string& Clip() {
  static const std::string path = [] {
    const auto p = std::filesystem::temp_directory_path() / "sorvel-video-bench.mp4";
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=650x375:rate=25:duration=4 "
                                "-c:v mpeg4 -q:v 4 " + p.string();
    if (std::system(command.c_str()) != 0) std::abort();
    return p.string();
  }();
  return path;
}

// Each iteration waits for the next decoded frame; the player runs flat out.
void BM_DecodeFrame(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t frames = 0;
  auto player = sorvel::platform::VideoPlayer::Open(
      Clip(), {.muted = true, .audio_output = false, .realtime = false}, [&](const sorvel::platform::VideoFrame&) {
        std::lock_guard lock(m);
        ++frames;
        cv.notify_one();
      });
  if (!player) {
    state.SkipWithError(player.error().chain_text().c_str());
    return;
  }
  std::uint64_t seen = 0;
  for (auto _ : state) {
    for (;;) {
      {
        std::unique_lock lock(m);
        if (cv.wait_for(lock, 1ms, [&] { return frames > seen; })) {
          seen = frames;
          break;
        }
      }
      (void)(*player)->Poll(0ms);  // the end of the clip starts it again
    }
  }
}
BENCHMARK(BM_DecodeFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

class NoSkin final : public sorvel::skin::SkinSource {
 public:
  std::optional<std::string> Read(std::string_view) const override { return std::nullopt; }
  bool embedded() const override { return false; }
};

// One decoded frame taken into the control and painted over its 650 × 375.
void BM_CopyAndPaintFrame(benchmark::State& state) {
  std::vector<std::uint8_t> pixels;
  {
    std::mutex m;
    std::condition_variable cv;
    auto player = sorvel::platform::VideoPlayer::Open(
        Clip(), {.muted = true, .audio_output = false, .realtime = false},
        [&](const sorvel::platform::VideoFrame& f) {
          std::lock_guard lock(m);
          if (pixels.empty()) pixels.assign(f.pixels, f.pixels + static_cast<std::size_t>(f.stride) * f.height);
          cv.notify_one();
        });
    std::unique_lock lock(m);
    if (!player || !cv.wait_for(lock, 10s, [&] { return !pixels.empty(); })) {
      state.SkipWithError("no frame");
      return;
    }
  }
  sorvel::window::VideoBg control;
  control.set_rect({0, 28, 650, 403});
  NoSkin skin;
  sorvel::skin::ImageCache images(skin);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 650, 403);
  cairo_t* cr = cairo_create(surface);
  const sorvel::platform::VideoFrame frame{pixels.data(), 650, 375, 650 * 4};
  for (auto _ : state) {
    control.TakeFrame(frame);
    control.paint_custom(cr, images);
    cairo_surface_flush(surface);
    benchmark::ClobberMemory();
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_CopyAndPaintFrame)->Unit(benchmark::kMillisecond);

}  // namespace

// The shared capture's costs: a changing 1920 × 1080 monitor from the X
// server's Damage to a published frame (beside the encode of that frame),
// and a publication to its waiting reader running.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/allocation_count.hpp"
#include "quillet/app/host/capture/frame_pool.hpp"
#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "quillet/app/host/encoder/testing/desktop_picture.hpp"
#include "quillet/app/host/capture/registry.hpp"
#include "quillet/platform/linux/x11/display_capture.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::capture {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// A 1920 × 1080 monitor showing a desktop sequence (wallpaper, typing, a
// dragged window), a new picture every frame. Timed: from the server having
// drawn it to the frame published. Beside it, the OpenH264 encode of the
// same captured frame, which the capture should cost at most half of.
void BM_DamageToPublishedFrame(benchmark::State& state) {
  constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
  auto xvfb = platform::x11::testing::Xvfb::start("1920x1080x24");
  if (!xvfb) {
    state.SkipWithError(("no X server: " + xvfb.error().chain_text()).c_str());
    return;
  }
  auto& server = **xvfb;
  if (!server.set_monitors({{"M", 0, 0, kWidth, kHeight, true}})) return state.SkipWithError("monitors");
  auto window = server.fill(0, 0, kWidth, kHeight, 0x204060);
  platform::x11::X11DisplayBackend backend(server.display_name());
  auto display = backend.open(0);
  auto encoder = encoder::create_openh264_encoder(kWidth, kHeight, 30, 8000);
  if (!window || !display || !encoder) return state.SkipWithError("can't open the display or the encoder");
  base::Clock& clock = base::system_clock();
  SharedCapture capture({}, 1, {}, clock);
  FramePool pool;

  int step = 0;
  long allocations_in_capture = 0;
  auto round = [&](bool timed) -> std::optional<std::pair<Seconds, FrameRef>> {
    auto picture = encoder::testing::desktop_frame(kWidth, kHeight, step++ % encoder::testing::kDesktopSequenceLength);
    if (!server.draw(*window, picture, kWidth, kHeight)) return std::nullopt;
    const long allocations_before = bench::allocations_so_far();
    const auto start = std::chrono::steady_clock::now();
    for (int tries = 0; tries < 20; ++tries) {
      auto acquired = (*display)->acquire_next_frame(100ms);
      if (!acquired) return std::nullopt;
      if (!*acquired || !(*acquired)->image) continue;
      const DesktopImage& image = *(*acquired)->image;
      auto frame = make_memory_frame(pool, image.image, Rotation::None, clock.now());
      set_capture_instant(*frame, image.present_ms, clock.now());
      pool.keep(frame);
      capture.publish({.frame = frame});
      const Seconds took = std::chrono::steady_clock::now() - start;
      if (timed) allocations_in_capture += bench::allocations_so_far() - allocations_before;
      return std::pair{took, FrameRef(frame)};
    }
    return std::nullopt;
  };
  for (int i = 0; i < 10; ++i) (void)round(false);  // warm: the pool and its buffers exist

  Seconds encoding{0};
  for (auto _ : state) {
    auto captured = round(true);
    if (!captured) return state.SkipWithError("no picture");
    state.SetIterationTime(captured->first.count());
    const auto start = std::chrono::steady_clock::now();
    auto encoded = (*encoder)->encode_frame(*captured->second->pixels(), false);
    encoding += std::chrono::steady_clock::now() - start;
    if (!encoded) return state.SkipWithError("encode failed");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocations_per_frame"] = static_cast<double>(allocations_in_capture) / n;
  state.counters["encode_ms"] = encoding.count() * 1000 / n;
}
BENCHMARK(BM_DamageToPublishedFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(90);

void BM_PublicationToWaitingReader(benchmark::State& state) {
  SharedCapture capture({}, 1, {}, base::system_clock());
  FrameRef frame(new CapturedFrame(4, 4, {}));
  std::atomic<bool> waiting{false};
  std::atomic<bool> done{false};
  std::atomic<std::chrono::steady_clock::time_point> woke{};
  std::jthread reader([&] {
    while (!done) {
      const std::uint32_t seen = capture.wake();
      waiting = true;
      if (capture.wait_for_publication(seen, std::chrono::steady_clock::now() + 1s)) {
        woke = std::chrono::steady_clock::now();
      }
      waiting = false;
    }
  });
  for (auto _ : state) {
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(100us);  // the reader is asleep in its wait by now
    woke.store(std::chrono::steady_clock::time_point{});
    const auto start = std::chrono::steady_clock::now();
    capture.publish({.frame = frame});
    while (woke.load() == std::chrono::steady_clock::time_point{}) std::this_thread::yield();
    state.SetIterationTime(Seconds(woke.load() - start).count());
  }
  done = true;
  capture.publish({.frame = frame});
}
BENCHMARK(BM_PublicationToWaitingReader)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace quillet::capture

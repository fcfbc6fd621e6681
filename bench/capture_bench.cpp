// The shared capture's costs: a changing 1920 × 1080 monitor from the X
// server's Damage to a published frame, and a publication to its waiting
// reader running.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include <benchmark/benchmark.h>

#include "quillet/app/host/capture/frame_pool.hpp"
#include "quillet/app/host/capture/registry.hpp"
#include "quillet/platform/linux/x11/display_capture.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Counts this program's allocations: a warm capture should make none. (g++
// takes the replaced pair for a mismatch once it inlines them.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quillet::capture {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

void BM_DamageToPublishedFrame(benchmark::State& state) {
  auto xvfb = platform::x11::testing::Xvfb::start("1920x1080x24");
  if (!xvfb) {
    state.SkipWithError(("no X server: " + xvfb.error().chain_text()).c_str());
    return;
  }
  auto& server = **xvfb;
  if (!server.set_monitors({{"M", 0, 0, 1920, 1080, true}})) return state.SkipWithError("monitors");
  auto window = server.fill(0, 0, 1920, 1080, 0x204060);
  platform::x11::X11DisplayBackend backend(server.display_name());
  auto display = backend.open(0);
  if (!window || !display) return state.SkipWithError("can't open the display");
  base::Clock& clock = base::system_clock();
  SharedCapture capture({}, 1, {}, clock);
  FramePool pool;
  std::uint32_t colour = 0x204060;

  // One change of the whole monitor: the server draws it, then the timed
  // part takes it from the Damage event to a published frame.
  auto round = [&]() -> std::optional<Seconds> {
    colour ^= 0xffffff;
    if (!server.recolour(*window, colour)) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    for (int tries = 0; tries < 20; ++tries) {
      auto image = (*display)->acquire_next_image(100ms);
      if (!image) return std::nullopt;
      if (!*image) continue;
      auto frame = make_memory_frame(pool, (*image)->image, Rotation::None, clock.now());
      set_capture_instant(*frame, (*image)->present_ms, clock.now());
      pool.keep(frame);
      capture.publish({.frame = frame});
      return std::chrono::steady_clock::now() - start;
    }
    return std::nullopt;
  };
  for (int i = 0; i < 10; ++i) (void)round();  // warm: the pool and its buffers exist

  const long allocations_before = allocations.load();
  for (auto _ : state) {
    auto took = round();
    if (!took) return state.SkipWithError("no picture");
    state.SetIterationTime(took->count());
  }
  state.counters["allocations_per_frame"] =
      static_cast<double>(allocations.load() - allocations_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DamageToPublishedFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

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

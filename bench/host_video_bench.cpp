// The host's video path on a synthetic 1920 × 1080 desktop sequence (still
// wallpaper, typed text, a dragged window): encode, colour conversion and
// the band downscale, with libyuv's hand-written BT.601 converter beside ours.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "quillet/app/host/encoder/bgra_to_i420.hpp"
#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "quillet/app/host/encoder/testing/desktop_picture.hpp"
#include "quillet/app/host/pipeline/bands.hpp"

namespace {

using namespace quillet;

// Three pictures of the sequence (still, typing, dragging) for the per-picture
// benchmarks; the encoder gets the whole sequence, made frame by frame.
const std::vector<std::vector<std::uint8_t>>& samples() {
  static const auto frames = [] {
    std::vector<std::vector<std::uint8_t>> out;
    for (int step : {0, 45, 75}) out.push_back(encoder::testing::desktop_frame(1920, 1080, step));
    return out;
  }();
  return frames;
}

// ms per frame, median and 95th percentile, beside Google Benchmark's mean.
void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void encode_sequence(benchmark::State& state, std::uint32_t w, std::uint32_t h, std::uint32_t kbps,
                     std::uint32_t slices = encoder::openh264_slice_count()) {
  auto enc = encoder::create_openh264_encoder(w, h, 30, kbps, base::system_clock(),
                                             encoder::OpenH264Tuning{.slices = slices});
  if (!enc) {
    state.SkipWithError("no encoder");
    return;
  }
  std::vector<double> ms;
  std::size_t i = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto picture = encoder::testing::desktop_frame(w, h, static_cast<int>(i % encoder::testing::kDesktopSequenceLength));
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto out = (*enc)->encode_frame(picture, i == 0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (out && out->has_value()) bytes += (*out)->data.size();
    ++i;
  }
  report_percentiles(state, ms);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(i, 1));
  state.counters["slices"] = slices;
}

// Argument: slices a picture is cut into (0: this machine's count). The
// library's threads share a picture only by its slices: one slice is coded on
// one thread.
void BM_OpenH264Encode1080p(benchmark::State& state) {
  const auto slices = static_cast<std::uint32_t>(state.range(0));
  encode_sequence(state, 1920, 1080, 8000, slices == 0 ? encoder::openh264_slice_count() : slices);
}
BENCHMARK(BM_OpenH264Encode1080p)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(270);

void BM_OpenH264Encode720p(benchmark::State& state) { encode_sequence(state, 1280, 720, 5000); }
BENCHMARK(BM_OpenH264Encode720p)->Unit(benchmark::kMillisecond)->Iterations(270);

struct Planes {
  std::vector<std::uint8_t> y, u, v;
  explicit Planes(std::uint32_t w, std::uint32_t h)
      : y(std::size_t{w} * h), u(std::size_t{w / 2} * (h / 2)), v(u.size()) {}
};

void BM_Bt709ToI420(benchmark::State& state) {
  const auto& frames = samples();
  Planes p(1920, 1080);
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = encoder::bgra_to_i420(frames[i++ % frames.size()], 1920, 1080, p.y, p.u, p.v);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Bt709ToI420)->Unit(benchmark::kMicrosecond);

void BM_LibyuvArgbToI420Bt601(benchmark::State& state) {
  const auto& frames = samples();
  Planes p(1920, 1080);
  std::size_t i = 0;
  for (auto _ : state) {
    libyuv::ARGBToI420(frames[i++ % frames.size()].data(), 1920 * 4, p.y.data(), 1920, p.u.data(), 960,
                       p.v.data(), 960, 1920, 1080);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvArgbToI420Bt601)->Unit(benchmark::kMicrosecond);

// 1080p to 720p on this machine's worker bands, as the pipeline runs it.
void BM_Downscale1080pTo720p(benchmark::State& state) {
  const auto& frames = samples();
  constexpr std::uint32_t kW = 1280, kH = 720;
  std::vector<std::uint8_t> out(std::size_t{kW} * kH * 4);
  auto workers = state.range(0) == 0 ? pipeline::downscale_worker_count() : static_cast<std::uint32_t>(state.range(0));
  auto plan = pipeline::band_plan(kH, workers);
  std::vector<pipeline::ResampleScratch> scratch(plan.size());
  pipeline::BandWorkers band_workers(plan.size() - 1);
  std::size_t i = 0;
  for (auto _ : state) {
    pipeline::BandContext context{.width = kW, .ratio = 1080.0 / kH, .source = {frames[i++ % frames.size()], 1920, 1080}};
    auto r = band_workers.run(plan.size(), [&](std::size_t b) {
      std::span slice(out.data() + std::size_t{plan[b].first_row} * kW * 4, std::size_t{plan[b].rows} * kW * 4);
      return pipeline::downscale_band(context, scratch[b], plan[b].first_row, slice);
    });
    benchmark::DoNotOptimize(r);
  }
  state.counters["bands"] = static_cast<double>(plan.size());
}
// Argument: workers (0: this machine's count).
BENCHMARK(BM_Downscale1080pTo720p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// What handing four empty bands to the kept workers and waiting for them costs.
void BM_RunFourEmptyBands(benchmark::State& state) {
  quillet::pipeline::BandWorkers workers(3);
  for (auto _ : state) {
    auto r = workers.run(4, [](std::size_t) { return quillet::base::Result<void>{}; });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunFourEmptyBands)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

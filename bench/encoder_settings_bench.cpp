// OpenH264's settings that trade speed against nothing a decoder sees (the
// usage type, scene change detection, slices and threads, complexity) on two
// 1920 × 1080 sequences: video_latency_bench's (quillet-xpattern's band over
// its still picture, 60 fps at 4000 kbit/s) and host_video_bench's (the
// synthetic desktop, 30 fps at 8000 kbit/s). Each setting codes the whole
// sequence on a fresh encoder, its pictures converted beforehand as the
// pipeline does, and reports the coding call's ms per frame (median, p95),
// the kbit/s reached and the PSNR of what a decoder makes of it, each beside
// today's setting of the same run (`x_median`, `x_kbps`, `d_psnr_db`). A
// setting may replace today's when it is faster with the bit rate within
// 10 % and the PSNR within 0.3 dB; frame skipping stays off throughout.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "quillet/app/host/encoder/bgra_to_i420.hpp"
#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "quillet/app/host/encoder/testing/desktop_picture.hpp"
#include "quillet/app/host/encoder/testing/h264_decoder.hpp"
#include "tools/xpattern/pattern.hpp"

namespace {

using namespace quillet;
using encoder::OpenH264Tuning;

constexpr std::uint32_t kW = 1920, kH = 1080;

struct Sequence {
  std::vector<Bytes> frames;
  std::uint8_t fps;
  std::uint32_t kbps;
};

// 0: the latency benchmark's band; 1: the synthetic desktop.
const Sequence& sequence(int which) {
  static const Sequence band = [] {
    Sequence s{{}, 60, 4000};
    const Bytes still = tools::xpattern::still_picture(0, kW, kH);
    for (std::uint64_t i = 0; i < 240; ++i) {
      Bytes picture = still;
      tools::xpattern::draw_band(picture, kW, kH, i, 1'000'000 + i * 16'667);
      s.frames.push_back(std::move(picture));
    }
    return s;
  }();
  static const Sequence desktop = [] {
    Sequence s{{}, 30, 8000};
    for (int i = 0; i < encoder::testing::kDesktopSequenceLength; ++i) {
      s.frames.push_back(encoder::testing::desktop_frame(kW, kH, i));
    }
    return s;
  }();
  return which == 0 ? band : desktop;
}

struct Figures {
  double median_ms = 0, p95_ms = 0, kbps = 0, psnr = 0;
};
// Today's setting's figures on each sequence, measured first.
std::map<int, Figures> reference;

Figures code(const Sequence& seq, const OpenH264Tuning& tuning) {
  base::ManualClock clock;
  auto enc = encoder::create_openh264_encoder(kW, kH, seq.fps, seq.kbps, clock, tuning);
  if (!enc) return {};
  encoder::testing::H264Decoder decoder;
  Bytes y(std::size_t{kW} * kH), u(std::size_t{kW / 2} * (kH / 2)), v(u.size());
  std::vector<double> ms;
  std::size_t bytes = 0;
  double psnr = 0;
  int decoded = 0;
  for (std::size_t i = 0; i < seq.frames.size(); ++i) {
    clock.advance(std::chrono::seconds(1) / seq.fps);
    (void)encoder::bgra_to_i420(seq.frames[i], kW, kH, y, u, v);
    const auto start = std::chrono::steady_clock::now();
    auto out = (*enc)->encode_i420({y, u, v}, i == 0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!out || !*out) continue;
    bytes += (*out)->data.size();
    auto picture = decoder.decode((*out)->data);
    if (picture && *picture) {
      psnr += encoder::testing::psnr_bgr((**picture).bgra, seq.frames[i]);
      ++decoded;
    }
  }
  std::sort(ms.begin(), ms.end());
  const auto n = static_cast<double>(seq.frames.size());
  return {.median_ms = ms[ms.size() / 2],
          .p95_ms = ms[ms.size() * 95 / 100],
          .kbps = static_cast<double>(bytes) * 8 * seq.fps / n / 1000,
          .psnr = decoded > 0 ? psnr / decoded : 0};
}

// Arguments: the sequence, then the setting's number in settings().
const std::vector<std::pair<std::string, OpenH264Tuning>>& settings() {
  static const std::vector<std::pair<std::string, OpenH264Tuning>> all = [] {
    const std::uint32_t slices = encoder::openh264_slice_count();
    const OpenH264Tuning today{.slices = slices};
    std::vector<std::pair<std::string, OpenH264Tuning>> s{{"today", today}};
    auto with = [&](std::string name, auto change) {
      OpenH264Tuning t = today;
      change(t);
      s.emplace_back(std::move(name), t);
    };
    with("camera", [](OpenH264Tuning& t) { t.screen_content = false; });
    with("no_scene_change", [](OpenH264Tuning& t) { t.scene_change_detection = false; });
    with("camera_no_scene_change", [](OpenH264Tuning& t) {
      t.screen_content = false;
      t.scene_change_detection = false;
    });
    with("slices_1", [](OpenH264Tuning& t) { t.slices = 1; });
    with("slices_2", [](OpenH264Tuning& t) { t.slices = 2; });
    with("threads_slices", [&](OpenH264Tuning& t) { t.threads = static_cast<int>(slices); });
    with("complexity_medium", [](OpenH264Tuning& t) { t.complexity = 1; });
    with("complexity_high", [](OpenH264Tuning& t) { t.complexity = 2; });
    return s;
  }();
  return all;
}

void BM_OpenH264Setting(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto& [name, tuning] = settings().at(static_cast<std::size_t>(state.range(1)));
  state.SetLabel(std::string(which == 0 ? "band " : "desktop ") + name);
  for (auto _ : state) {
    const Figures f = code(sequence(which), tuning);
    if (f.median_ms == 0) return state.SkipWithError("no encoder");
    if (name == "today") reference[which] = f;
    state.counters["median_ms"] = f.median_ms;
    state.counters["p95_ms"] = f.p95_ms;
    state.counters["kbps"] = f.kbps;
    state.counters["psnr_db"] = f.psnr;
    if (auto r = reference.find(which); r != reference.end()) {
      state.counters["x_median"] = f.median_ms / r->second.median_ms;
      state.counters["x_kbps"] = f.kbps / r->second.kbps;
      state.counters["d_psnr_db"] = f.psnr - r->second.psnr;
    }
  }
}

void all_settings(benchmark::internal::Benchmark* b) {
  for (int which : {0, 1}) {
    for (std::size_t i = 0; i < settings().size(); ++i) b->Args({which, static_cast<long>(i)});
  }
}
BENCHMARK(BM_OpenH264Setting)->Apply(all_settings)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Every encoder of the host on the 1920 × 1080 desktop sequence (still
// wallpaper, typed text, a dragged window) at 30 fps and 6000 kbit/s:
// OpenH264, then each encoder transform this machine has (libx264,
// libx265, libaom-av1, and VA-API's where a render node codes). Each reports
// ms per frame (median, 95th percentile), process CPU per frame, the kbit/s
// reached and the PSNR of what a decoder makes of it, each also as a ratio
// to OpenH264's from the same run. `transform_overhead` is the transform's
// own work per frame (conversion, the keyframe scan, the output copy and
// the parameter sets put in front), beside libx264's encode
// of the same frames.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "quillet/app/host/encoder/bgra_to_i420.hpp"
#include "quillet/app/host/encoder/encoder_catalog.hpp"
#include "quillet/app/host/encoder/libav_transform.hpp"
#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "quillet/app/host/encoder/testing/desktop_picture.hpp"
#include "quillet/app/host/encoder/testing/h264_decoder.hpp"
#include "quillet/app/host/encoder/transform_encoder.hpp"

namespace {

using namespace quillet;
using encoder::TransformEncoder;

constexpr std::uint32_t kW = 1920, kH = 1080, kKbps = 6000;
constexpr int kFrames = encoder::testing::kDesktopSequenceLength;

const std::vector<Bytes>& sequence() {
  static const auto frames = [] {
    std::vector<Bytes> out;
    for (int i = 0; i < kFrames; ++i) out.push_back(encoder::testing::desktop_frame(kW, kH, i));
    return out;
  }();
  return frames;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
  double median_ms = 0, p95_ms = 0, cpu_ms = 0, kbps = 0, psnr = 0;
};
// OpenH264's, which the others are measured against.
std::optional<Figures> reference;
// libx264's median encode and CPU per frame, which the transform's own work
// is measured against.
std::optional<double> libx264_median_ms, libx264_cpu_ms;

// Codes the whole sequence once on a clock that steps at 30 fps; the first
// frame a forced keyframe.
Figures run_sequence(encoder::VideoEncoder& enc, proto::Codec codec, base::ManualClock& clock) {
  encoder::testing::H264Decoder decoder(codec);
  std::vector<double> ms;
  std::size_t bytes = 0;
  double cpu = 0, psnr = 0;
  int decoded = 0;
  for (int i = 0; i < kFrames; ++i) {
    clock.advance(std::chrono::microseconds(33'333));
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto out = enc.encode_frame(sequence()[static_cast<std::size_t>(i)], i == 0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu += cpu_seconds() - cpu_before;
    if (!out || !*out) continue;
    bytes += (*out)->data.size();
    auto picture = decoder.decode((*out)->data);
    if (picture && *picture) {
      psnr += encoder::testing::psnr_bgr((**picture).bgra, sequence()[static_cast<std::size_t>(i)]);
      ++decoded;
    }
  }
  std::sort(ms.begin(), ms.end());
  return {.median_ms = ms[ms.size() / 2],
          .p95_ms = ms[ms.size() * 95 / 100],
          .cpu_ms = cpu * 1000 / kFrames,
          .kbps = static_cast<double>(bytes) * 8 * 30 / kFrames / 1000,
          .psnr = decoded > 0 ? psnr / decoded : 0};
}

void report(benchmark::State& state, const Figures& f) {
  state.counters["median_ms"] = f.median_ms;
  state.counters["p95_ms"] = f.p95_ms;
  state.counters["cpu_ms_per_frame"] = f.cpu_ms;
  state.counters["kbps"] = f.kbps;
  state.counters["psnr_db"] = f.psnr;
  if (reference) {
    state.counters["x_median"] = f.median_ms / reference->median_ms;
    state.counters["x_cpu"] = f.cpu_ms / reference->cpu_ms;
    state.counters["x_kbps"] = f.kbps / reference->kbps;
    state.counters["x_psnr"] = f.psnr / reference->psnr;
  }
}

void BM_OpenH264(benchmark::State& state) {
  for (auto _ : state) {
    base::ManualClock clock;
    auto enc = encoder::create_openh264_encoder(kW, kH, 30, kKbps, clock);
    if (!enc) return state.SkipWithError("no OpenH264");
    reference = run_sequence(**enc, proto::Codec::H264, clock);
    report(state, *reference);
  }
}
BENCHMARK(BM_OpenH264)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Transform(benchmark::State& state, encoder::LibavSourceSpec spec) {
  for (auto _ : state) {
    base::ManualClock clock;
    encoder::TransformSources sources;
    sources.push_back(encoder::make_libav_source(spec));
    auto enc = encoder::create_hardware_transform(std::move(sources), spec.codec, kW, kH, 30, kKbps, nullptr, clock);
    if (!enc) return state.SkipWithError(enc.error().chain_text().c_str());
    const Figures f = run_sequence(**enc, spec.codec, clock);
    if (spec.encoder == "libx264") {
      libx264_median_ms = f.median_ms;
      libx264_cpu_ms = f.cpu_ms;
    }
    report(state, f);
    state.counters["hardware"] = spec.hardware ? 1 : 0;
  }
}

// A transform that codes nothing: it answers with libx264's frames recorded
// beforehand, so that only the transform's own work is timed (the libavcodec
// side hands the picture on without a copy).
class ReplayTransform final : public encoder::EncoderTransform {
 public:
  ReplayTransform(std::vector<encoder::OutputSample> frames, Bytes header)
      : frames_(std::move(frames)), header_(std::move(header)) {}
  bool asynchronous() const override { return false; }
  base::Result<void> unlock_async() override { return {}; }
  void set_low_latency() override {}
  encoder::CodecApi* codec_api() override { return nullptr; }
  base::Result<void> set_output_type(const encoder::OutputType&) override { return {}; }
  base::Result<void> set_input_type(const encoder::InputType&) override { return {}; }
  base::Result<void> renew_output_type() override { return {}; }
  Bytes sequence_header() override { return header_; }
  encoder::OutputStreamInfo output_stream_info() override { return {}; }
  base::Result<void> send_message(encoder::TransformMessage) override { return {}; }
  base::Result<void> process_input(const encoder::InputSample& s) override {
    benchmark::DoNotOptimize(s.picture.data());
    return {};
  }
  base::Result<encoder::ProcessedOutput> process_output(std::size_t) override {
    const auto& f = frames_[next_++ % frames_.size()];
    return encoder::ProcessedOutput{.status = encoder::OutputStatus::sample,
                                    .sample = {.data = f.data, .clean_point = f.clean_point}};
  }
  base::Result<std::optional<encoder::TransformEvent>> next_event() override { return std::nullopt; }
  void shutdown() override {}

 private:
  std::vector<encoder::OutputSample> frames_;
  Bytes header_;
  std::size_t next_ = 0;
};

class ReplaySource final : public encoder::TransformSource {
 public:
  ReplaySource(std::vector<encoder::OutputSample> frames, Bytes header)
      : frames_(std::move(frames)), header_(std::move(header)) {}
  std::optional<std::string> friendly_name() const override { return "replay"; }
  bool hardware() const override { return false; }
  encoder::PixelLayout input_layout() const override { return encoder::PixelLayout::nv12; }
  base::Result<std::unique_ptr<encoder::EncoderTransform>> activate() override {
    return std::make_unique<ReplayTransform>(frames_, header_);
  }
  void shutdown_object() override {}

 private:
  std::vector<encoder::OutputSample> frames_;
  Bytes header_;
};

void BM_TransformOverhead(benchmark::State& state) {
  // libx264's frames of the sequence, keyframes without their parameter sets
  // (as a global-header encoder writes them) so that the prepend runs.
  base::ManualClock record_clock;
  encoder::TransformSources sources;
  sources.push_back(encoder::make_libav_source(encoder::software_source(proto::Codec::H264)));
  auto x264 = encoder::create_hardware_transform(std::move(sources), proto::Codec::H264, kW, kH, 30, kKbps, nullptr,
                                                 record_clock);
  if (!x264) return state.SkipWithError("no libx264");
  std::vector<encoder::OutputSample> frames;
  for (int i = 0; i < kFrames; ++i) {
    record_clock.advance(std::chrono::microseconds(33'333));
    auto out = (*x264)->encode_frame(sequence()[static_cast<std::size_t>(i)], i % 30 == 0);
    if (out && *out) frames.push_back({.data = (*out)->data, .clean_point = (*out)->keyframe});
  }
  const Bytes header{0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};
  base::ManualClock clock;
  encoder::TransformSources replay;
  replay.push_back(std::make_unique<ReplaySource>(frames, header));
  auto enc = encoder::create_hardware_transform(std::move(replay), proto::Codec::H264, kW, kH, 30, kKbps, nullptr,
                                                clock);
  if (!enc) return state.SkipWithError("no replay");
  std::vector<double> ms;
  int i = 0;
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = (*enc)->encode_frame(sequence()[static_cast<std::size_t>(i % kFrames)], false);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(out);
    ++i;
  }
  // On a busy machine the CPU time tells the work apart from the waiting.
  const double cpu_ms = (cpu_seconds() - cpu_before) * 1000 / std::max(i, 1);
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["cpu_ms_per_frame"] = cpu_ms;
  if (libx264_median_ms) state.counters["x_libx264_encode"] = ms[ms.size() / 2] / *libx264_median_ms;
  if (libx264_cpu_ms) state.counters["x_libx264_cpu"] = cpu_ms / *libx264_cpu_ms;
}

// The conversion alone, in the two layouts the transforms take.
void BM_ConvertNv12(benchmark::State& state) {
  Bytes y(std::size_t{kW} * kH), uv(y.size() / 2);
  (void)sequence();
  for (auto _ : state) benchmark::DoNotOptimize(encoder::bgra_to_nv12(sequence()[45], kW, kH, y, uv));
}
BENCHMARK(BM_ConvertNv12)->Unit(benchmark::kMicrosecond);

void BM_ConvertI420(benchmark::State& state) {
  Bytes y(std::size_t{kW} * kH), u(y.size() / 4), v(y.size() / 4);
  (void)sequence();
  for (auto _ : state) benchmark::DoNotOptimize(encoder::bgra_to_i420(sequence()[45], kW, kH, y, u, v));
}
BENCHMARK(BM_ConvertI420)->Unit(benchmark::kMicrosecond);

// Registered at start: every codec's sources, software ones included.
const bool registered = [] {
  const encoder::EncoderCatalog& system = encoder::system_encoder_catalog();
  const encoder::EncoderCatalog all(system.nodes(), {proto::Codec::H264, proto::Codec::H265, proto::Codec::AV1});
  for (proto::Codec codec : {proto::Codec::H264, proto::Codec::H265, proto::Codec::AV1}) {
    for (const auto& spec : all.sources(codec)) {
      benchmark::RegisterBenchmark(("BM_Transform/" + spec.friendly_name()).c_str(), BM_Transform, spec)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RegisterBenchmark("BM_TransformOverhead", BM_TransformOverhead)
      ->Iterations(270)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

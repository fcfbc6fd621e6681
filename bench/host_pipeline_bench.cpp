// One stream's encoding pipeline on a 1920 × 1080 Xvfb monitor whose picture
// changes 60 (and 30) times a second (a window dragged across a desktop), with the X11
// capture, OpenH264 and each packet acknowledged as it leaves: the packets a
// second it keeps up, and its own cost per frame from the capture instant to
// the packet handed over, less the encode call measured in the same run.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "quillet/app/host/encoder/testing/desktop_picture.hpp"
#include "quillet/app/host/pipeline/encoding_pipeline.hpp"
#include "quillet/base/task.hpp"
#include "quillet/platform/linux/x11/display_capture.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"
#include "quillet/proto/frame.hpp"

namespace quillet::pipeline {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

double cpu_ms(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Times every encode call of the encoder it wraps, in real time and in the
// calling thread's CPU time.
class TimedEncoder final : public encoder::VideoEncoder {
 public:
  // `between_ns`: the thread's CPU time from the end of one encode call to
  // the start of the next, the pipeline's own work for a frame.
  // `ended`: when each call that coded a frame returned, in order.
  TimedEncoder(std::unique_ptr<encoder::VideoEncoder> inner, std::atomic<std::int64_t>& ns,
               std::atomic<std::int64_t>& cpu_ns, std::atomic<std::int64_t>& between_ns, std::atomic<int>& calls,
               std::mutex& mutex, std::deque<std::chrono::steady_clock::time_point>& ended)
      : inner_(std::move(inner)),
        ns_(ns),
        cpu_ns_(cpu_ns),
        between_ns_(between_ns),
        calls_(calls),
        mutex_(mutex),
        ended_(ended) {}
  const proto::EncoderInfo& info() const override { return inner_->info(); }
  void set_bitrate(std::uint32_t kbps) override { inner_->set_bitrate(kbps); }
  std::uint8_t ltr_slots() const override { return inner_->ltr_slots(); }
  void set_reference_control(encoder::ReferenceControl c) override { inner_->set_reference_control(c); }
  bool takes_textures() const override { return false; }
  encoder::EncodeResult encode_frame(ByteView bgra, bool force_keyframe) override {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    if (last_end_) between_ns_ += static_cast<std::int64_t>((cpu_start - *last_end_) * 1e6);
    auto out = inner_->encode_frame(bgra, force_keyframe);
    last_end_ = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    if (out && *out) {
      std::lock_guard lock(mutex_);
      ended_.push_back(std::chrono::steady_clock::now());
    }
    cpu_ns_ += static_cast<std::int64_t>((*last_end_ - cpu_start) * 1e6);
    ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    ++calls_;
    return out;
  }

 private:
  std::unique_ptr<encoder::VideoEncoder> inner_;
  std::atomic<std::int64_t>& ns_;
  std::atomic<std::int64_t>& cpu_ns_;
  std::atomic<std::int64_t>& between_ns_;
  std::atomic<int>& calls_;
  std::mutex& mutex_;
  std::deque<std::chrono::steady_clock::time_point>& ended_;
  std::optional<double> last_end_;
};

// The screen changes and the stream runs at `state.range(0)` frames a second.
void BM_PipelineOnXvfb1080p(benchmark::State& state) {
  const auto fps = static_cast<std::uint8_t>(state.range(0));
  auto xvfb = platform::x11::testing::Xvfb::start("1920x1080x24");
  if (!xvfb) return state.SkipWithError(("no X server: " + xvfb.error().chain_text()).c_str());
  auto& server = **xvfb;
  if (!server.set_monitors({{"M", 0, 0, kWidth, kHeight, true}})) return state.SkipWithError("monitors");
  auto window = server.fill(0, 0, kWidth, kHeight, 0x204060);
  if (!window) return state.SkipWithError("window");
  // The drag part of the desktop sequence, played back and forth.
  std::vector<Bytes> pictures;
  for (int step = 60; step < encoder::testing::kDesktopSequenceLength; step += 2) {
    pictures.push_back(encoder::testing::desktop_frame(kWidth, kHeight, step));
  }

  platform::x11::X11DisplayBackend backend(server.display_name());
  base::Clock& clock = base::system_clock();
  capture::Registry registry(backend, clock);
  boost::asio::io_context io;
  auto queue = std::make_shared<link::queue::SendQueue>(io.get_executor());
  auto rate = std::make_shared<link::flow::RateControl>(clock);
  auto shared = std::make_shared<PipelineShared>(
      rate, std::make_shared<PipelineGroup>(),
      proto::QualitySettings{.fps = fps, .bitrate_kbps = 12000, .codec = proto::Codec::H264});
  auto [tx, rx] = base::channel<Bytes>(io.get_executor(), 2);

  std::atomic<std::int64_t> encode_ns{0};
  std::atomic<std::int64_t> encode_cpu_ns{0};
  std::atomic<std::int64_t> between_cpu_ns{0};
  std::atomic<int> encodes{0};
  std::mutex mutex;
  std::deque<std::chrono::steady_clock::time_point> encoded;  // guarded by mutex
  EncoderMakers makers = system_encoder_makers(clock);
  makers.software = [&](std::uint32_t w, std::uint32_t h, std::uint8_t encoder_fps,
                        std::uint32_t kbps) -> base::Result<std::unique_ptr<encoder::VideoEncoder>> {
    auto made = QUILLET_TRY(encoder::create_openh264_encoder(w, h, encoder_fps, kbps, clock));
    return std::make_unique<TimedEncoder>(std::move(made), encode_ns, encode_cpu_ns, between_cpu_ns, encodes, mutex,
                                          encoded);
  };
  const base::TimePoint epoch = capture::capture_epoch();
  PipelineStart start{.shared = shared,
                      .video = std::move(tx),
                      .queue = queue,
                      .queue_handle = link::queue::SendHandle(queue),
                      .env = {.epoch = epoch,
                              .captures = std::make_shared<RegistryCaptures>(&registry),
                              .makers = std::move(makers)}};

  // The media writer and the controller: each packet taken at once and
  // acknowledged; the session messages taken too.
  std::vector<double> latency_ms;
  std::vector<double> after_encode_ms;  // the encode call's return to the packet taken
  int packets = 0;
  bool counting = false;
  auto reader = base::spawn(io.get_executor(), [&, rx = std::move(rx)]() mutable -> base::Awaitable<void> {
    while (auto b = co_await rx.recv()) {
      const auto now = std::chrono::steady_clock::now();
      const std::uint8_t* h = b->data() + proto::kFramePrefixSize;
      const auto captured = epoch + std::chrono::microseconds(base::load_le<std::uint64_t>(h + 16));
      rate->on_ack(base::load_le<std::uint32_t>(h + 4), base::process_micros(clock));
      std::lock_guard lock(mutex);
      const auto ended = encoded.empty() ? now : encoded.front();
      if (!encoded.empty()) encoded.pop_front();
      if (!counting) continue;
      ++packets;
      latency_ms.push_back(Millis(now - captured).count());
      after_encode_ms.push_back(Millis(now - ended).count());
    }
  });
  std::vector<base::TaskHandle> message_readers;
  for (std::size_t lane : {link::queue::kControlQueue, link::queue::kBulkQueue}) {
    message_readers.push_back(base::spawn(io.get_executor(), [queue, lane]() -> base::Awaitable<void> {
      while (co_await queue->pop(lane)) {
      }
    }));
  }
  std::atomic<bool> io_stop{false};
  std::thread io_thread([&] {
    while (!io_stop) {
      io.run_for(10ms);
      io.restart();
    }
  });

  // The screen changes every frame.
  std::atomic<bool> drawing{true};
  std::atomic<int> drawn{0};
  std::thread drawer([&] {
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; drawing; ++i) {
      const std::size_t n = pictures.size();
      const std::size_t k = i % (2 * n - 2);
      if (!server.draw(*window, pictures[k < n ? k : 2 * n - 2 - k], kWidth, kHeight)) return;
      ++drawn;
      next += std::chrono::microseconds(1'000'000 / fps);
      std::this_thread::sleep_until(next);
    }
  });

  std::thread pipeline([s = std::move(start)]() mutable { pipeline_thread_entry(std::move(s)); });
  std::this_thread::sleep_for(1s);  // the encoder is made and warm

  std::int64_t encode_ns_before = 0, encode_cpu_ns_before = 0, between_cpu_ns_before = 0;
  int encodes_before = 0, drawn_before = 0;
  double process_cpu_before = 0;
  Millis run{0};
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      counting = true;
    }
    encode_ns_before = encode_ns;
    encode_cpu_ns_before = encode_cpu_ns;
    between_cpu_ns_before = between_cpu_ns;
    encodes_before = encodes;
    drawn_before = drawn;
    process_cpu_before = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    run = std::chrono::steady_clock::now() - began;
    std::lock_guard lock(mutex);
    counting = false;
  }
  const double process_cpu_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_before;
  const int coded = encodes - encodes_before;
  const double encode_ms = static_cast<double>(encode_ns - encode_ns_before) / 1e6 / std::max(coded, 1);
  const double encode_cpu_ms = static_cast<double>(encode_cpu_ns - encode_cpu_ns_before) / 1e6 / std::max(coded, 1);
  const double own_cpu_ms = static_cast<double>(between_cpu_ns - between_cpu_ns_before) / 1e6 / std::max(coded, 1);

  shared->request_stop();
  pipeline.join();
  drawing = false;
  drawer.join();
  io_stop = true;
  io_thread.join();

  std::lock_guard lock(mutex);
  if (latency_ms.empty()) return state.SkipWithError("no packets");
  std::sort(latency_ms.begin(), latency_ms.end());
  double mean = 0;
  for (double v : latency_ms) mean += v;
  mean /= static_cast<double>(latency_ms.size());
  const double seconds = run.count() / 1000;
  // Capture instant to hand-over includes the capture thread's copy and,
  // when the encoder can't keep up, the time a picture waits to be taken;
  // the pipeline thread's CPU time between encode calls is its own work.
  // The process's CPU time also holds the capture thread and the drawing.
  state.counters["packets_per_s"] = packets / seconds;
  state.counters["drawn_per_s"] = (drawn - drawn_before) / seconds;
  state.counters["encode_ms"] = encode_ms;
  state.counters["encode_cpu_ms"] = encode_cpu_ms;
  state.counters["capture_to_handover_ms"] = mean;
  state.counters["capture_to_handover_p50_ms"] = latency_ms[latency_ms.size() / 2];
  state.counters["own_ms"] = mean - encode_ms;
  state.counters["own_p50_ms"] = latency_ms[latency_ms.size() / 2] - encode_ms;
  std::sort(after_encode_ms.begin(), after_encode_ms.end());
  state.counters["encode_to_handover_p50_ms"] = after_encode_ms[after_encode_ms.size() / 2];
  const double frames = std::max(coded, 1);
  state.counters["own_cpu_ms_per_frame"] = own_cpu_ms;
  state.counters["process_cpu_ms_per_frame"] = process_cpu_ms / frames;
}
BENCHMARK(BM_PipelineOnXvfb1080p)->Arg(60)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quillet::pipeline

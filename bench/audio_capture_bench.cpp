// The shared sound capture's costs on the tests' PulseAudio daemon, a 1 kHz
// tone playing: the time from a packet's capture instant to its arrival in a
// session's queue (beside the frame, the encoder's lookahead and the encode
// of the same run), the capture thread's CPU per second of sound beside the
// Opus encode alone of as many frames, and the allocations per frame with 1
// and 8 listening sessions; beside the capture's own waits for sound, the
// same polled every 5 ms (the second argument), in turn. Each run ends with a
// bare client of the server recording the same monitor in 20 ms fragments
// for a few seconds: the client library's own cost, which the thread can't
// go below; and with a thread that only wakes every 20 ms: what the
// wake-ups alone cost here.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "bench/allocation_count.hpp"
#include "quillet/app/host/audio/shared_audio.hpp"
#include "quillet/platform/linux/pulse/loopback.hpp"
#include "quillet/platform/linux/pulse/testing/pulse_daemon.hpp"
#include "bench/bare_pulse.hpp"
#include "bench/thread_cpu.hpp"

namespace quillet::audio {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::duration<double, std::milli>;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The system's stream made unable to wait for sound: the capture loop then
// polls every 5 ms, as it once did, for comparison in the same run.
class Polled final : public LoopbackSource {
 public:
  explicit Polled(LoopbackSource& inner) : inner_(inner) {}
  base::Result<std::unique_ptr<CaptureStream>> open() override {
    auto opened = inner_.open();
    if (!opened) return opened;
    return std::unique_ptr<CaptureStream>(std::make_unique<Stream>(std::move(*opened)));
  }

 private:
  struct Stream final : CaptureStream {
    explicit Stream(std::unique_ptr<CaptureStream> s) : inner(std::move(s)) {}
    const std::string& device_id() const override { return inner->device_id(); }
    StreamFormat format() const override { return inner->format(); }
    base::Result<std::optional<Fragment>> next() override { return inner->next(); }
    base::Result<std::string> default_device_id() override { return inner->default_device_id(); }
    std::unique_ptr<CaptureStream> inner;
  };
  LoopbackSource& inner_;
};

// Arguments: listening sessions; 1 to poll every 5 ms instead of waiting.
void BM_CaptureToPacket(benchmark::State& state) {
  const auto listeners = static_cast<std::size_t>(state.range(0));
  const bool polling = state.range(1) != 0;
  auto daemon = platform::pulse::testing::PulseDaemon::start();
  if (!daemon) return state.SkipWithError(("no sound server: " + daemon.error().chain_text()).c_str());
  (*daemon)->use_in_this_process();
  auto tone = (*daemon)->play(1000, -6);
  if (!tone) return state.SkipWithError("no tone player");

  base::Clock& clock = base::system_clock();
  const auto epoch = clock.now();
  platform::pulse::PulseLoopback pulse(clock);
  Polled polled(pulse);
  LoopbackSource& source = polling ? static_cast<LoopbackSource&>(polled) : pulse;
  AudioRegistry registry(CaptureDeps{&source, &clock, create_opus_encoder}, start_audio_thread, epoch);
  boost::asio::io_context io;
  link::queue::SendQueue queue(io.get_executor());
  std::vector<base::Receiver<link::crypto::SharedBytes>> queues;
  std::vector<std::shared_ptr<AudioSubscription>> subs;
  for (std::size_t i = 0; i < listeners; ++i) {
    auto [tx, rx] = base::channel<link::crypto::SharedBytes>(io.get_executor(), 64);
    auto sub = registry.subscribe(std::move(tx), queue, io.get_executor());
    if (!sub) return state.SkipWithError(sub.error().chain_text().c_str());
    subs.push_back(*sub);
    queues.push_back(std::move(rx));
  }
  // Until the sound flows.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!queues[0].try_recv()) {
    if (std::chrono::steady_clock::now() > give_up) return state.SkipWithError("no sound arrived");
    std::this_thread::sleep_for(1ms);
  }

  // The server settles the monitor's latency to the 10 ms fragments asked
  // for within a second or two; what it held before arrives in a burst.
  const auto warm = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < warm) {
    for (auto& q : queues) {
      while (q.try_recv()) {
      }
    }
    std::this_thread::sleep_for(1ms);
  }

  std::vector<double> latency_ms;
  latency_ms.reserve(4096);
  std::uint64_t packets = 0;
  double seconds = 0;
  long allocated = 0;
  std::uint64_t thread_ns = 0;
  std::uint64_t switches = 0;
  for (auto _ : state) {
    const auto cpu_before = bench::thread_cpu_ns("quillet-audio").value_or(0);
    const auto switches_before = bench::thread_switches("quillet-audio").value_or(0);
    const long alloc_before = bench::allocations_so_far();
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 1s) {
      while (auto p = queues[0].try_recv()) {
        const auto arrived = clock.now();
        const auto micros = base::load_le<std::uint64_t>((*p)->data() + 16);
        latency_ms.push_back(Ms(arrived - (epoch + std::chrono::microseconds(micros))).count());
        ++packets;
      }
      for (std::size_t i = 1; i < queues.size(); ++i) {
        while (queues[i].try_recv()) {
        }
      }
      std::this_thread::sleep_for(200us);
    }
    allocated += bench::allocations_so_far() - alloc_before;
    thread_ns += bench::thread_cpu_ns("quillet-audio").value_or(0) - cpu_before;
    switches += bench::thread_switches("quillet-audio").value_or(0) - switches_before;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  for (auto& s : subs) registry.unsubscribe(*s);
  const auto stopping = subs[0]->shared;
  subs.clear();
  while (!stopping->finished()) std::this_thread::sleep_for(1ms);
  const auto bare = bench::bare_record_cost(std::string(platform::pulse::testing::kTestSink) + ".monitor", 20ms, 1s, 3s);
  if (!bare) return state.SkipWithError("the bare client couldn't record");

  // The encode alone, on frames of the same tone.
  auto encoder = create_opus_encoder();
  std::vector<float> frame(kFrameSamples);
  std::vector<std::uint8_t> packet(kMaxPacket);
  std::vector<double> encode_ms;
  const auto frames = static_cast<std::size_t>(std::max(packets, std::uint64_t{50}));
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < kFrameSamples / 2; ++i) {
      const double t = static_cast<double>(f * 960 + i) / 48000;
      frame[2 * i] = frame[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
    }
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize((*encoder)->encode(frame, packet));
    encode_ms.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
  }
  double encode_total_ms = 0;
  for (double e : encode_ms) encode_total_ms += e;

  const double median = percentile(latency_ms, 0.5);
  const double lookahead = Ms((*encoder)->lookahead()).count();
  const double encode = percentile(encode_ms, 0.5);
  state.counters["latency_median_ms"] = median;
  state.counters["latency_p95_ms"] = percentile(latency_ms, 0.95);
  state.counters["lookahead_ms"] = lookahead;
  state.counters["encode_ms"] = encode;
  state.counters["excess_ms"] = median - 20.0 - lookahead - encode;
  state.counters["excess_reference_ms"] = 15.0;
  state.counters["packets_per_s"] = static_cast<double>(packets) / seconds;
  const double thread_ms_per_s = static_cast<double>(thread_ns) / 1e6 / seconds;
  const double encode_ms_per_s = encode_total_ms / static_cast<double>(frames) * (static_cast<double>(packets) / seconds);
  state.counters["thread_cpu_ms_per_s"] = thread_ms_per_s;
  state.counters["encode_alone_ms_per_s"] = encode_ms_per_s;
  state.counters["cpu_ratio"] = thread_ms_per_s / encode_ms_per_s;
  state.counters["cpu_ratio_reference"] = 1.25;
  state.counters["wakeups_per_s"] = static_cast<double>(switches) / seconds;
  state.counters["bare_client_ms_per_s"] = bare->cpu_ms_per_s;
  state.counters["bare_client_wakeups_per_s"] = bare->wakeups_per_s;
  state.counters["wakeup_floor_ms_per_s"] = bench::bare_wakeup_cost(20ms, 2s).cpu_ms_per_s;
  state.counters["cpu_ratio_to_bare"] = thread_ms_per_s / bare->cpu_ms_per_s;
  state.counters["cpu_ratio_to_encode_and_bare"] = thread_ms_per_s / (encode_ms_per_s + bare->cpu_ms_per_s);
  state.counters["allocations_per_frame"] = static_cast<double>(allocated) / static_cast<double>(std::max<std::uint64_t>(packets, 1));
  state.counters["allocations_reference"] = 2;
}
BENCHMARK(BM_CaptureToPacket)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({8, 0})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillet::audio

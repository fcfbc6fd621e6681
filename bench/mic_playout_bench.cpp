// The microphone thread on the tests' PulseAudio daemon, fed a 440 Hz tone
// as a controller sends it (a 20 ms Opus packet every 20 ms): its CPU per
// second of sound beside the Opus decode alone of the same packets, and the
// sound it holds in steady state, the jitter buffer plus the device's queue.
// Argument 1 runs the same rounds polled every 5 ms, as the thread once did,
// in turn with the thread's own (0). Each run ends with a bare client of the
// server playing the same packets into the same device for as long: the
// client library's own cost, which the thread can't go below; and with a
// thread that only wakes every 20 ms: what the wake-ups alone cost here.
#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include <benchmark/benchmark.h>

#include "quillet/app/host/mic/playout.hpp"
#include "quillet/platform/linux/pulse/testing/pulse_daemon.hpp"
#include "quillet/platform/linux/pulse/virtual_mic.hpp"
#include "bench/bare_pulse.hpp"
#include "bench/thread_cpu.hpp"

namespace quillet::mic {
namespace {

using namespace std::chrono_literals;

// The devices, telling how much the device holds.
struct Counted final : VirtualMicDevices {
  struct Stream final : RenderStream {
    Stream(std::unique_ptr<RenderStream> s, Counted& c) : inner(std::move(s)), counted(c) {}
    Format format() const override { return inner->format(); }
    base::Result<Padding> padding() override {
      auto p = inner->padding();
      if (p) counted.queued = p->queued;
      return p;
    }
    base::Result<void> write(std::uint32_t frames, const Fill& fill) override { return inner->write(frames, fill); }
    std::unique_ptr<RenderStream> inner;
    Counted& counted;
  };
  base::Result<std::optional<VirtualMicEndpoints>> find() override { return devices.find(); }
  base::Result<std::unique_ptr<RenderStream>> open(const VirtualMicEndpoints& e) override {
    auto s = devices.open(e);
    if (!s) return s;
    return std::unique_ptr<RenderStream>(std::make_unique<Stream>(std::move(*s), *this));
  }
  std::optional<std::string> setup_unavailable() override { return devices.setup_unavailable(); }
  base::Result<void> set_up() override { return devices.set_up(); }

  platform::pulse::PulseVirtualMic devices;
  std::atomic<std::uint32_t> queued{0};
};

std::vector<Bytes> tone_packets(std::size_t count) {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
  std::vector<Bytes> packets;
  float pcm[960];
  for (std::size_t p = 0; p < count; ++p) {
    for (std::size_t i = 0; i < 960; ++i) {
      pcm[i] = static_cast<float>(0.2512 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(p * 960 + i) / 48000));
    }
    Bytes packet(24 + 1275, 0);
    const int n = opus_encode_float(encoder, pcm, 960, packet.data() + 24, 1275);
    packet.resize(24 + static_cast<std::size_t>(std::max(n, 0)));
    packet[0] = 3;
    packet[1] = p == 0 ? 1 : 0;
    packet[3] = 24;
    const auto seq = static_cast<std::uint32_t>(p + 1);
    std::memcpy(packet.data() + 4, &seq, 4);
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

// Argument 1: the loop polls every 5 ms instead (for comparison, in the same run).
void BM_MicPlayout(benchmark::State& state) {
  const bool polling = state.range(0) != 0;
  auto daemon = platform::pulse::testing::PulseDaemon::start();
  if (!daemon) return state.SkipWithError(("no sound server: " + daemon.error().chain_text()).c_str());
  (*daemon)->use_in_this_process();
  Counted devices;
  if (!devices.set_up()) return state.SkipWithError("the virtual microphone couldn't be set up");
  constexpr std::size_t kWarm = 50;      // 1 s before measuring
  constexpr std::size_t kMeasured = 150;  // 3 s measured
  const auto packets = tone_packets(kWarm + kMeasured);

  // The decode alone, the best of five passes, each on a fresh decoder.
  std::vector<float> out(kDecodeSamples);
  double decode_ms = 1e9;
  for (int pass = 0; pass < 5; ++pass) {
    auto decoder = make_opus_mic_decoder();
    const auto d0 = std::chrono::steady_clock::now();
    for (const auto& p : packets) benchmark::DoNotOptimize((*decoder)->decode(ByteView(p).subspan(24), out));
    decode_ms = std::min(decode_ms,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - d0).count());
  }
  const double decode_ms_per_s = decode_ms / (static_cast<double>(packets.size()) * 0.02);

  for (auto _ : state) {
    auto [tx, rx] = base::channel<Bytes>(base::plain_thread_executor(), 32);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [state_tx, state_rx] = base::watch<MicStatus>(base::plain_thread_executor(), {proto::MicState::Preparing, {}});
    std::atomic<std::size_t> jitter{0};
    // The thread's own rounds, one by one, so that its jitter buffer can be read.
    std::thread thread([&, rx = std::move(rx), state_tx = std::move(state_tx)]() mutable {
      base::set_thread_name("quillet-mic");
      PlayoutParts parts{std::move(rx), stop, std::move(state_tx), &devices};
      MicPlayer player;
      player.decoder = std::move(*make_opus_mic_decoder());
      MicPlayout playout(parts, player);
      if (polling) {
        while (!stop->load()) {
          auto first = parts.packets.recv_until(base::system_clock(), base::system_clock().now() + 5ms);
          if (first) receive_mic_packet(player, *first);
          while (auto more = parts.packets.try_recv()) receive_mic_packet(player, *more);
          playout.service();
          jitter = player.buffer.size();
        }
      } else {
        while (mic_round(parts, player, playout)) jitter = player.buffer.size();
      }
    });
    auto next = std::chrono::steady_clock::now();
    std::uint64_t cpu_start = 0;
    std::uint64_t switches_start = 0;
    double held_sum = 0;
    int held_samples = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::this_thread::sleep_until(next);
      next += 20ms;
      (void)tx.try_send(packets[i]);
      if (i == kWarm) {
        cpu_start = bench::thread_cpu_ns("quillet-mic").value_or(0);
        switches_start = bench::thread_switches("quillet-mic").value_or(0);
      }
      if (i >= kWarm + 50 && i % 5 == 0) {  // the last 2 s: past the start's backlog
        held_sum += static_cast<double>(jitter.load() + devices.queued.load()) / 48.0;
        ++held_samples;
      }
    }
    const std::uint64_t cpu_end = bench::thread_cpu_ns("quillet-mic").value_or(0);
    const std::uint64_t switches_end = bench::thread_switches("quillet-mic").value_or(0);
    stop->store(true);
    thread.join();
    const double thread_ms_per_s = static_cast<double>(cpu_end - cpu_start) / 1e6 / (kMeasured * 0.02);
    const auto bare = bench::bare_playback_cost(platform::pulse::kMicSpeaker, 1s, 3s);
    if (!bare) return state.SkipWithError("the bare client couldn't play");
    state.counters["wakeups_per_s"] = static_cast<double>(switches_end - switches_start) / (kMeasured * 0.02);
    state.counters["bare_client_ms_per_s"] = bare->cpu_ms_per_s;
    state.counters["bare_client_wakeups_per_s"] = bare->wakeups_per_s;
    state.counters["wakeup_floor_ms_per_s"] = bench::bare_wakeup_cost(20ms, 2s).cpu_ms_per_s;
    state.counters["cpu_ratio_to_bare"] = thread_ms_per_s / bare->cpu_ms_per_s;
    state.counters["cpu_ratio_to_decode_and_bare"] = thread_ms_per_s / (decode_ms_per_s + bare->cpu_ms_per_s);
    state.counters["thread_cpu_ms_per_s"] = thread_ms_per_s;
    state.counters["decode_alone_ms_per_s"] = decode_ms_per_s;
    state.counters["cpu_ratio"] = thread_ms_per_s / decode_ms_per_s;
    state.counters["cpu_ratio_reference"] = 1.5;
    state.counters["held_ms"] = held_samples ? held_sum / held_samples : 0;
    state.counters["held_reference_ms"] = 100;
    state.counters["ready"] = state_rx.borrow().state == proto::MicState::Ready ? 1 : 0;
  }
}
BENCHMARK(BM_MicPlayout)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillet::mic

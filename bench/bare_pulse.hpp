// A bare client of the sound server on a thread of its own, doing the plain
// job of one of the host's sound threads with nothing of ours around it: the
// floor that the server's client library costs on this machine, to weigh
// the host's threads against.
#pragma once

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::bench {

struct BareCost {
  double cpu_ms_per_s = 0;
  double wakeups_per_s = 0;
};

namespace bare_detail {

inline std::uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(ts.tv_nsec);
}
inline long thread_wakeups() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The loop, its connection and one stream; the measured window starts
// `warm` after the stream is ready and lasts `measured`.
struct Run {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::chrono::microseconds warm{};
  std::chrono::microseconds measured{};
  std::uint64_t cpu_start = 0;
  long wakeups_start = 0;
  std::optional<BareCost> cost;
  // The playback's tone, 20 ms of it, and when the next packet is due.
  std::vector<float> packet;
  pa_usec_t next_packet = 0;

  ~Run() {
    if (stream != nullptr) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context != nullptr) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_mainloop_free(loop);
  }

  bool connect() {
    context = pa_context_new(pa_mainloop_get_api(loop), "bare client");
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    for (;;) {
      const auto s = pa_context_get_state(context);
      if (s == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(s) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
    }
  }
  bool ready() {
    for (;;) {
      const auto s = pa_stream_get_state(stream);
      if (s == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(s) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return false;
    }
  }
  // Starts the window after `warm` and ends the loop after it.
  void time_window() {
    const pa_usec_t now = pa_rtclock_now();
    pa_context_rttime_new(context, now + static_cast<pa_usec_t>(warm.count()),
                          [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
                            auto& r = *static_cast<Run*>(user);
                            r.cpu_start = thread_cpu_ns();
                            r.wakeups_start = thread_wakeups();
                          },
                          this);
    pa_context_rttime_new(context, now + static_cast<pa_usec_t>((warm + measured).count()),
                          [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
                            auto& r = *static_cast<Run*>(user);
                            const double seconds = static_cast<double>(r.measured.count()) / 1e6;
                            r.cost = BareCost{static_cast<double>(thread_cpu_ns() - r.cpu_start) / 1e6 / seconds,
                                              static_cast<double>(thread_wakeups() - r.wakeups_start) / seconds};
                            pa_mainloop_quit(r.loop, 0);
                          },
                          this);
  }
};

// Runs a bare client on a thread of its own: `setup` opens its stream on a
// connected Run and says whether it is ready; the thread's cost per second.
template <class Setup>
std::optional<BareCost> run_bare(std::chrono::milliseconds warm, std::chrono::milliseconds measured, Setup setup) {
  std::optional<BareCost> result;
  std::thread thread([&] {
    Run run;
    run.warm = warm;
    run.measured = measured;
    if (run.loop == nullptr || !run.connect() || !setup(run)) return;
    run.time_window();
    pa_mainloop_run(run.loop, nullptr);
    result = run.cost;
  });
  thread.join();
  return result;
}

}  // namespace bare_detail

// Plays a 20 ms packet of a tone every 20 ms into `sink` through a stream
// of mono float at 48 kHz, 100 ms long and started without prebuffering, as
// the microphone thread's stream is; the thread's cost per second.
inline std::optional<BareCost> bare_playback_cost(const std::string& sink, std::chrono::milliseconds warm,
                                                  std::chrono::milliseconds measured) {
  return bare_detail::run_bare(warm, measured, [&](bare_detail::Run& run) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    run.stream = pa_stream_new(run.context, "bare playback", &spec, nullptr);
    const auto tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(100 * PA_USEC_PER_MSEC, &spec));
    const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), tlength, 0, static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1)};
    if (pa_stream_connect_playback(run.stream, sink.c_str(), &attr,
                                   static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE),
                                   nullptr, nullptr) < 0 ||
        !run.ready()) {
      return false;
    }
    run.packet.resize(960);
    for (std::size_t i = 0; i < run.packet.size(); ++i) {
      run.packet[i] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000));
    }
    run.next_packet = pa_rtclock_now();
    pa_context_rttime_new(run.context, run.next_packet,
                          [](pa_mainloop_api*, pa_time_event* e, const timeval*, void* user) {
                            auto& r = *static_cast<bare_detail::Run*>(user);
                            pa_stream_write(r.stream, r.packet.data(), r.packet.size() * sizeof(float), nullptr, 0,
                                            PA_SEEK_RELATIVE);
                            r.next_packet += 20 * PA_USEC_PER_MSEC;
                            pa_context_rttime_restart(r.context, e, r.next_packet);
                          },
                          &run);
    return true;
  });
}

// Records `source` as stereo float at 48 kHz in fragments of `fragment`,
// taking each piece as it comes; the thread's cost per second.
inline std::optional<BareCost> bare_record_cost(const std::string& source, std::chrono::milliseconds fragment,
                                                std::chrono::milliseconds warm, std::chrono::milliseconds measured) {
  return bare_detail::run_bare(warm, measured, [&](bare_detail::Run& run) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    run.stream = pa_stream_new(run.context, "bare record", &spec, nullptr);
    const auto fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &spec));
    const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                              static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), fragsize};
    pa_stream_set_read_callback(
        run.stream,
        [](pa_stream* s, std::size_t, void*) {
          const void* data = nullptr;
          std::size_t bytes = 0;
          while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(s);
        },
        nullptr);
    if (pa_stream_connect_record(run.stream, source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      return false;
    }
    return run.ready();
  });
}

// A thread that does nothing but wake every `period` for `measured`: what
// the wake-ups alone cost on this machine, under the other floors.
inline BareCost bare_wakeup_cost(std::chrono::milliseconds period, std::chrono::milliseconds measured) {
  BareCost cost;
  std::thread thread([&] {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t cpu = bare_detail::thread_cpu_ns();
    const long wakeups = bare_detail::thread_wakeups();
    for (auto next = start + period; next <= start + measured; next += period) std::this_thread::sleep_until(next);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost = BareCost{static_cast<double>(bare_detail::thread_cpu_ns() - cpu) / 1e6 / seconds,
                    static_cast<double>(bare_detail::thread_wakeups() - wakeups) / seconds};
  });
  thread.join();
  return cost;
}

}  // namespace quillet::bench

// A sound server of the test's own: a PulseAudio daemon in user mode in a
// fresh private folder, with one null sink "quillet_test_out" as default,
// and tone players feeding its sinks. Stopped when the fixture goes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quillet/base/error.hpp"

namespace quillet::platform::pulse::testing {

inline constexpr const char* kTestSink = "quillet_test_out";

// A sine on both channels, written to a sink through pacat until stopped.
class TonePlayer {
 public:
  TonePlayer(pid_t pid, int pipe, double frequency, double dbfs);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

 private:
  pid_t pid_;
  int pipe_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

class PulseDaemon {
 public:
  // Fails when pulseaudio is missing or doesn't answer within 30 s (a loaded machine can be slow to start it);
  // `options` go to the daemon's command line.
  [[nodiscard]] static base::Result<std::unique_ptr<PulseDaemon>> start(std::vector<std::string> options = {});
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:<folder>/native"
  [[nodiscard]] const std::string& server() const { return server_; }
  // Points this process's sound clients (PULSE_SERVER, PULSE_CLIENTCONFIG)
  // at the daemon.
  void use_in_this_process() const;
  // Runs `pactl ARGS…` against the daemon; its output.
  [[nodiscard]] base::Result<std::string> pactl(const std::vector<std::string>& args) const;
  // The first `bytes` bytes recorded from `source` with parecord, the
  // format given as its options (`--format=…`, `--rate=…`, `--channels=…`);
  // with `enough`, what was recorded once it says so, or all `bytes` when
  // it never does.
  [[nodiscard]] base::Result<std::vector<std::uint8_t>> record(
      const std::string& source, const std::vector<std::string>& format, std::size_t bytes,
      const std::function<bool(std::span<const std::uint8_t>)>& enough = {}) const;
  [[nodiscard]] base::Result<std::unique_ptr<TonePlayer>> play(double frequency, double dbfs,
                                                              const std::string& sink = kTestSink) const;

 private:
  PulseDaemon(pid_t pid, std::string folder);
  [[nodiscard]] std::vector<std::string> environment() const;

  pid_t pid_;
  std::string folder_;
  std::string server_;
};

}  // namespace quillet::platform::pulse::testing

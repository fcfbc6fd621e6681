// The body of "quillet-audio": drains the default output's stream whenever
// a frame's worth of sound is there (every 5 ms where the stream can't tell),
// converts what it holds to 48 kHz stereo, cuts it into 20 ms
// frames, passes each through the silence gate and the Opus encoder, and
// hands the packets to the fan-out. It keeps the capture alive across device
// changes and failures, reporting failures through the capture status.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "quillet/app/host/audio/convert.hpp"
#include "quillet/app/host/audio/shared_audio.hpp"
#include "quillet/app/host/audio/silence_gate.hpp"

namespace quillet::audio {

// The thread body; returns once `shared` is stopped, or at once when the
// encoder can't be made. Marks `shared` finished as it returns.
void run_audio_capture(std::shared_ptr<SharedAudio> shared, CaptureDeps deps);

// One capture's state between passes, without waiting: the thread above
// waits as each pass says.
class CaptureLoop {
 public:
  enum class Next : std::uint8_t {
    poll,    // wait_for_sound, or 5 ms
    reopen,  // the stream broke or the default device changed: 200 ms
    retry,   // opening failed: 2 s
  };

  CaptureLoop(std::shared_ptr<SharedAudio> shared, LoopbackSource& source, base::Clock& clock,
              std::unique_ptr<FrameEncoder> encoder);

  Next pass();
  [[nodiscard]] bool is_open() const { return stream_ != nullptr; }
  // After a pass that said `poll`: waits until the open stream holds what
  // completes the next frame, at most until the idle rule falls due and
  // never beyond kLongestWait. False when the stream can't wait so.
  bool wait_for_sound();

 private:
  bool open();
  // Returns whether the stream must be opened again.
  bool drain();
  void cut_and_send();
  void idle_rule();
  void flush();
  [[nodiscard]] base::Result<void> encode_audio_frame(std::span<const float> frame, base::TimePoint instant);

  std::shared_ptr<SharedAudio> shared_;
  LoopbackSource& source_;
  base::Clock& clock_;
  std::unique_ptr<FrameEncoder> encoder_;
  base::Duration lookahead_;

  std::unique_ptr<CaptureStream> stream_;
  std::optional<Converter> converter_;
  std::vector<float> staging_;      // this pass's samples
  std::optional<base::TimePoint> drain_instant_;
  std::vector<float> accumulator_;  // fewer than a frame's samples between passes
  std::optional<base::TimePoint> base_;
  std::array<float, kFrameSamples> frame_{};
  std::array<std::uint8_t, kMaxPacket> packet_{};
  SilenceGate gate_;
  std::uint32_t sequence_ = 0;
  std::uint32_t failures_ = 0;
  bool idle_ = true;
  base::TimePoint last_data_;
  base::TimePoint last_device_check_;
};

}  // namespace quillet::audio

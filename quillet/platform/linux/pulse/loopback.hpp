// The sound server's side of the host's sound capture: a record stream of
// the default sink's monitor, over the PulseAudio protocol (PulseAudio's own
// server or PipeWire's). Each stream owns its main loop, which the capture
// thread runs without blocking between drains; no client-library thread.
#pragma once

#include "quillet/app/host/audio/loopback_source.hpp"

namespace quillet::platform::pulse {

class PulseLoopback final : public audio::LoopbackSource {
 public:
  explicit PulseLoopback(base::Clock& clock) : clock_(clock) {}
  // Connects without starting a server: a host never starts a sound server.
  [[nodiscard]] base::Result<std::unique_ptr<audio::CaptureStream>> open() override;

 private:
  base::Clock& clock_;
};

}  // namespace quillet::platform::pulse

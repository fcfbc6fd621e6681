#include "quillet/app/host/session/neighbours.hpp"

#include "quillet/app/host/session/audio_capture.hpp"
#include "quillet/app/host/session/display_probe.hpp"
#include "quillet/app/host/session/encoder_threads.hpp"
#include "quillet/app/host/session/input_threads.hpp"
#include "quillet/app/host/session/keep_awake.hpp"
#include "quillet/app/host/session/microphone.hpp"
#include "quillet/app/host/session/standin/clipboard_standin.hpp"
#include "quillet/base/runtime.hpp"

namespace quillet::host {

Neighbours host_neighbours() {
  auto blocking = base::Runtime::shared().blocking_executor();
  return Neighbours{
      .virtual_displays = virtual_display_manager(),
      .ending = process_ending(),
      .input = std::make_shared<SystemInputThreads>(),
      .audio = std::make_shared<SharedAudioCapture>(),
      .mic = std::make_shared<SystemMicrophone>(),
      .power = std::make_shared<SystemKeepAwake>(process_power_hold(), blocking),
      .clipboard = std::make_shared<standin::NoClipboard>(),
      .encoders = std::make_shared<SystemEncoderThreads>(blocking),
      .probe = std::make_shared<SystemDisplayProbe>(blocking, system_probe_sources()),
  };
}

}  // namespace quillet::host

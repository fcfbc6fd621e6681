/*
 * Puts together the implementations a desktop session runs on, joining objects that belong to the
 * process with adapters made for the caller.
 */
#include "quillet/app/host/session/neighbours.hpp"

#include "quillet/app/clipboard/local_clipboard.hpp"
#include "quillet/app/host/session/audio_capture.hpp"
#include "quillet/app/host/session/display_probe.hpp"
#include "quillet/app/host/session/encoder_threads.hpp"
#include "quillet/app/host/session/input_threads.hpp"
#include "quillet/app/host/session/keep_awake.hpp"
#include "quillet/app/host/session/microphone.hpp"
#include "quillet/base/runtime.hpp"

namespace quillet::host {
namespace {

struct ProcessClipboard final : Clipboard {
  std::shared_ptr<clipboard::ClipboardHandle> make_handle() override {
    // Each call makes a separate handle, all on the same process clipboard.
    return std::make_shared<clipboard::ClipboardHandle>(clipboard::process_clipboard());
  }
};

}  // namespace

// Calling this twice gives two sets of adapters, but the virtual display manager, the end of
// remote control and the power hold in them are the same objects.
Neighbours host_neighbours() {
  auto blocking = base::Runtime::shared().blocking_executor();
  return Neighbours{
      .virtual_displays = virtual_display_manager(),
      .ending = process_ending(),
      .input = std::make_shared<SystemInputThreads>(),
      .audio = std::make_shared<SharedAudioCapture>(),
      .mic = std::make_shared<SystemMicrophone>(),
      .power = std::make_shared<SystemKeepAwake>(process_power_hold(), blocking),
      .clipboard = std::make_shared<ProcessClipboard>(),
      .encoders = std::make_shared<SystemEncoderThreads>(blocking),
      .probe = std::make_shared<SystemDisplayProbe>(blocking, system_probe_sources()),
  };
}

}  // namespace quillet::host

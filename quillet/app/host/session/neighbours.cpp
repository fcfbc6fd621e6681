#include "quillet/app/host/session/neighbours.hpp"

#include <algorithm>

#include "quillet/app/host/session/standin/audio_standin.hpp"
#include "quillet/app/host/session/standin/clipboard_standin.hpp"
#include "quillet/app/host/session/standin/ending_standin.hpp"
#include "quillet/app/host/session/standin/input_standin.hpp"
#include "quillet/app/host/session/standin/mic_standin.hpp"
#include "quillet/app/host/session/standin/power_standin.hpp"
#include "quillet/app/host/session/standin/probe_standin.hpp"
#include "quillet/app/host/session/standin/video_standin.hpp"

namespace quillet::host {

proto::QualitySettings effective_settings(proto::QualitySettings quality, const std::optional<StreamView>& entry) {
  if (!entry) return quality;
  const std::uint16_t a = quality.max_short;
  const std::uint16_t b = entry->max_short;
  quality.max_short = a != 0 && b != 0 ? std::min(a, b) : std::max(a, b);
  return quality;
}

Neighbours host_neighbours() {
  return Neighbours{
      .virtual_displays = virtual_display_manager(),
      .ending = std::make_shared<standin::NoEnding>(),
      .input = std::make_shared<standin::DiscardingInput>(),
      .audio = std::make_shared<standin::SilentAudio>(),
      .mic = std::make_shared<standin::NoMicrophone>(),
      .power = std::make_shared<standin::NoKeepAwake>(),
      .clipboard = std::make_shared<standin::NoClipboard>(),
      .video = std::make_shared<standin::ViewOnlyVideo>(),
      .probe = std::make_shared<standin::NoDisplaysProbe>(),
  };
}

}  // namespace quillet::host

// The virtual microphone on the sound server: a null sink the host plays
// into (the speaker side) and a source remapped from its monitor that
// programs record from (the microphone side). Both are modules of the
// user's own server, loaded without privilege when missing; they last until
// the server restarts.
#pragma once

#include <pulse/sample.h>

#include "quillet/app/host/mic/endpoints.hpp"

namespace quillet::platform::pulse {

inline constexpr const char* kMicSpeaker = "quillet_mic_speaker";
inline constexpr const char* kMicSource = "quillet_mic";

// A device's sample format as a wave-format record; formats outside the
// table keep a tag of their own, which the parser refuses.
[[nodiscard]] Bytes wave_format_of(const pa_sample_spec& spec);

class PulseVirtualMic final : public mic::VirtualMicDevices {
 public:
  base::Result<std::optional<mic::VirtualMicEndpoints>> find() override;
  base::Result<std::unique_ptr<mic::RenderStream>> open(const mic::VirtualMicEndpoints& endpoints) override;
  // Both modules ship with the server: whenever it answers they can be loaded.
  std::optional<std::string> setup_unavailable() override { return std::nullopt; }
  base::Result<void> set_up() override;
};

}  // namespace quillet::platform::pulse

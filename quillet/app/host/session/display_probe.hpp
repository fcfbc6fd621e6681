// What the host tells a controller about its displays when a session starts,
// and the wait for a display to show up. Every listing is blocking and runs
// on the runtime's blocking workers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host {

// How often wait_for_displays looks.
inline constexpr base::Duration kDisplayPoll = std::chrono::milliseconds(300);

// Where the probe's answers come from; tests give their own.
struct ProbeSources {
  // The host's display list; empty when it can't be read.
  std::function<std::vector<DisplayInfo>()> displays;
  // The codecs this host encodes, worked out once per process.
  std::function<std::vector<proto::Codec>()> codecs;
  // The login's session type (XDG_SESSION_TYPE), when set.
  std::function<std::optional<std::string>()> session_type;
  // Whether privacy mode is wanted; none: never.
  std::function<bool()> privacy_wanted;
};
// This host's: the X server's monitors, the encoders' codecs, the environment.
[[nodiscard]] ProbeSources system_probe_sources();

// The notices a session starts with: under Wayland the host sees only the
// programs of the X server it was given (XWayland), and says so.
[[nodiscard]] std::vector<proto::Notice> start_notices(const std::optional<std::string>& session_type);

class SystemDisplayProbe final : public DisplayProbe {
 public:
  SystemDisplayProbe(base::Executor blocking, ProbeSources sources)
      : blocking_(std::move(blocking)), sources_(std::move(sources)) {}

  [[nodiscard]] base::Awaitable<SessionProbe> probe_session_start() override;
  [[nodiscard]] base::Awaitable<std::vector<DisplayInfo>> wait_for_displays(base::Clock& clock,
                                                                            base::Duration timeout) override;
  // The displays, and the virtual display's name when it is among them
  // and privacy mode isn't wanted.
  [[nodiscard]] base::Awaitable<SessionDisplays> list_session_displays() override;

 private:
  [[nodiscard]] base::Awaitable<std::vector<DisplayInfo>> list_displays();

  base::Executor blocking_;
  ProbeSources sources_;
};

}  // namespace quillet::host

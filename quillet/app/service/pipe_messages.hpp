// The two messages of the host pipe, one JSON line each: the host's status
// towards a tray, and a tray's commands towards the host.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/app/config/saved_devices.hpp"
#include "quillet/app/config/settings.hpp"
#include "quillet/app/config/ui_language.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/host/status.hpp"

namespace quillet::service {

struct AgentStatus {
  link::host::HostStatus host;
  bool autostart = false;
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

namespace to_agent {
struct KickAll {
  friend bool operator==(const KickAll&, const KickAll&) = default;
};
struct NewCode {
  friend bool operator==(const NewCode&, const NewCode&) = default;
};
struct SetAutostart {
  bool on = false;
  friend bool operator==(const SetAutostart&, const SetAutostart&) = default;
};
struct SaveDevices {
  std::vector<config::Device> devices;
  friend bool operator==(const SaveDevices&, const SaveDevices&) = default;
};
struct NewPairingCode {
  friend bool operator==(const NewPairingCode&, const NewPairingCode&) = default;
};
struct ForgetPaired {
  friend bool operator==(const ForgetPaired&, const ForgetPaired&) = default;
};
struct SaveControllerKey {
  std::string key;
  friend bool operator==(const SaveControllerKey&, const SaveControllerKey&) = default;
};
struct SetLanguage {
  config::UiLanguage lang = config::UiLanguage::En;
  friend bool operator==(const SetLanguage&, const SetLanguage&) = default;
};
struct SetLockOnEnd {
  bool on = false;
  friend bool operator==(const SetLockOnEnd&, const SetLockOnEnd&) = default;
};
struct SetUpdate {
  config::UpdateChannel channel = config::UpdateChannel::Stable;
  bool check = false;
  friend bool operator==(const SetUpdate&, const SetUpdate&) = default;
};
}  // namespace to_agent

using ToAgent = std::variant<to_agent::KickAll, to_agent::NewCode, to_agent::SetAutostart, to_agent::SaveDevices,
                             to_agent::NewPairingCode, to_agent::ForgetPaired, to_agent::SaveControllerKey,
                             to_agent::SetLanguage, to_agent::SetLockOnEnd, to_agent::SetUpdate>;

// The compact JSON text, without the line feed.
[[nodiscard]] std::string agent_status_json(const AgentStatus& s);
[[nodiscard]] std::string to_agent_json(const ToAgent& m);

// One line's text. Errors name the member and the expected form; they never
// quote a key or anything of a device list, since the host logs them.
[[nodiscard]] base::Result<AgentStatus> read_agent_status(std::string_view line);
[[nodiscard]] base::Result<ToAgent> read_to_agent(std::string_view line);

}  // namespace quillet::service

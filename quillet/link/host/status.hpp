// What the host shows of itself: its server state, control code, connected
// controllers and pairing state. The record sits in a watched cell that every
// writer changes under the cell's lock; watchers are woken after the change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/base/watch.hpp"
#include "quillet/link/relay/server_link.hpp"

namespace quillet::link::host {

// Connecting, Connected, or Disconnected with the Problem that ended the
// connection: the same shape the controller's link reports.
using ServerState = relay::ServerStatus;

struct ConnectedController {
  std::uint64_t session_id = 0;
  std::string name;     // from the controller's introduction
  std::string os;       // likewise
  std::string address;  // as the relay saw it
  friend bool operator==(const ConnectedController&, const ConnectedController&) = default;
};

struct HostStatus {
  ServerState server;                    // starts as Connecting
  std::optional<std::uint32_t> code;     // the control code while registered
  std::vector<ConnectedController> controllers;
  std::optional<std::string> pairing;    // the pairing code, once published
  std::uint64_t paired = 0;              // how many controllers are paired
  bool pairing_locked = false;
  std::optional<bool> lock_on_end;
  std::optional<bool> prevent_sleep;
};

// The watched cell. `modify` always counts as a change; `modify_if` only
// when its function reports one.
using StatusCell = base::WatchSender<HostStatus>;

}  // namespace quillet::link::host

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
#include "quillet/proto/relay_msg.hpp"

namespace quillet::link::host {

// Connecting, Connected, or Disconnected with the Problem that ended the
// connection: the same shape the controller's link reports.
using ServerState = relay::ServerStatus;

// A controller as the relay described it when its session came in.
struct Peer {
  std::string name;
  proto::IpAddr ip;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct Controller {
  std::uint64_t session_id = 0;
  Peer peer;
  std::optional<std::string> safety;  // "123-456", shown on both sides to compare
  friend bool operator==(const Controller&, const Controller&) = default;
};

struct HostStatus {
  ServerState server;                    // starts as Connecting
  std::optional<std::uint32_t> code;     // the control code while registered
  std::vector<Controller> controllers;
  std::optional<std::string> pairing;    // the pairing code, once published
  bool pairing_locked = false;
  std::uint64_t paired = 0;              // how many controllers are paired
  std::optional<bool> lock_on_end;
  std::optional<bool> prevent_sleep;
  friend bool operator==(const HostStatus&, const HostStatus&) = default;
};

// The host part of the process's shared status (or a cell of its own in
// tests). `modify` always counts as a change; `modify_if` only when its
// function reports one.
using StatusCell = base::WatchPart<HostStatus>;

}  // namespace quillet::link::host
